#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""command_card: a card that answers commands, modelled in Python, and a
client that uses it.

The card's protocol: the client writes a 32-bit argument at 0x00 of card
memory and a command to port 0x300 (1: double it, 2: add one). The card
writes the result at 0x04, then sets its status word at 0x40 to 1 (done);
reads of the status port 0x301 answer 0x80 once a command is done. A
command of 0 clears the status. Try it without hardware:

    kavrimod-sim run -- python3 examples/command_card.py
"""

import sys

import kavrimod
from kavrimod.testing import CardModel

ARGUMENT, RESULT, STATUS_WORD = 0x00, 0x04, 0x40
COMMAND_PORT, STATUS_PORT = 0x300, 0x301
DONE, READY = 1, 0x80
OPERATIONS = {1: lambda x: 2 * x, 2: lambda x: x + 1}


def command_card(device: str) -> CardModel:
    """The card's firmware: answers the command port and the status port."""
    card = CardModel(device)

    @card.on_port_write
    def command(port: int, width: int, value: int) -> None:
        if port != COMMAND_PORT:
            return
        if value == 0:
            card.write_value(STATUS_WORD, 0)
            return
        operation = OPERATIONS.get(value)
        if operation is not None:
            card.write_value(RESULT, operation(card.read_value(ARGUMENT)) & 0xFFFFFFFF)
            card.write_value(STATUS_WORD, DONE)

    @card.on_port_read
    def status(port: int, width: int) -> int:
        return READY if port == STATUS_PORT and card.read_value(STATUS_WORD) == DONE else 0

    return card


def run_command(dev: kavrimod.Device, command: int, argument: int) -> int:
    """The client's side: one command, waited for."""
    dev.write_port(COMMAND_PORT, 0)
    dev.write(ARGUMENT, argument.to_bytes(4, "little"))
    dev.write_port(COMMAND_PORT, command)
    dev.wait_for_value(STATUS_WORD, DONE.to_bytes(4, "little"), timeout_ms=5000)
    if dev.read_port(STATUS_PORT) != READY:
        raise RuntimeError("the status port does not say ready")
    return int.from_bytes(dev.read(RESULT, 4), "little")


def main() -> int:
    lib = kavrimod.Library()
    lib.register_device("cmd0", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[COMMAND_PORT, STATUS_PORT])
    with command_card("cmd0"), lib.open_device("cmd0") as dev:
        print("double 21 ->", run_command(dev, 1, 21))
        print("add one to 41 ->", run_command(dev, 2, 41))
    lib.discard_device("cmd0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
