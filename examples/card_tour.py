#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""card_tour: a client of the kavrimod Python package.

Lists the driver's devices, registers and opens a card, copies a block of
card memory in and out, waits for a status word that another thread sets,
and writes and reads ports. Try it without hardware:

    kavrimod-sim run -- python3 card_tour.py
"""

import sys
import threading

import kavrimod

STATUS_WORD = 0x40  # where the "card" reports it is ready
READY = 0x600DCAFE


def list_devices(lib: kavrimod.Library) -> None:
    devices = lib.devices()
    print(f"{len(devices)} device(s) in the table")
    for d in devices:
        state = "open" if d.open else "not open"
        print(f"  {d.name}: irq {d.irq}, phys {d.phys_addr:#010x}, {d.mem_size} bytes, {len(d.ports)} port(s), {state}")


def tour(lib: kavrimod.Library) -> None:
    print("driver:", lib.check_version())
    lib.register_device("tour", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[0x300, 0x301])
    list_devices(lib)

    with lib.open_device("tour") as card:
        print(f"window of {card.size} bytes at {card.base:#010x}")
        block = b"a block of card memory"
        card.memory[0x100 : 0x100 + len(block)] = block
        print("copied out and back:", bytes(card.memory[0x100 : 0x100 + len(block)]).decode())

        # Stands in for the card: sets the status word a little later.
        card_side = threading.Timer(0.05, card.write, args=(STATUS_WORD, READY.to_bytes(4, "little")))
        card_side.start()
        card.wait_for_value(STATUS_WORD, READY.to_bytes(4, "little"), timeout_ms=10000)
        card_side.join()
        print(f"status word {READY:#010x} seen")

        card.write_port(0x300, 0xBEEF, width=2)
        low, high, both = card.read_port(0x300), card.read_port(0x301), card.read_port(0x300, width=2)
        print(f"ports 0x300 and 0x301 read {low:#04x} {high:#04x}; as one 16-bit access {both:#06x}")
    lib.discard_device("tour")


def main() -> int:
    try:
        tour(kavrimod.Library())
    except kavrimod.LibraryNotFoundError as error:
        print(f"card_tour: {error}", file=sys.stderr)
        return 1
    except kavrimod.KavrimodError as error:
        print(f"card_tour: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
