# SPDX-License-Identifier: MIT
"""The package against a running simulator: the road through the exports,
refusals, the memory window, waits, the trace."""

from __future__ import annotations

import dataclasses
import os
import threading
import time

import pytest

import kavrimod


def test_road_from_register_to_discard(lib: kavrimod.Library) -> None:
    assert lib.check_version()
    lib.register_device("py0", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[0x300, 0x301])
    [info] = lib.devices()
    assert (info.name, info.irq, info.mem_size, info.ports, info.open) == ("py0", 5, 4096, [0x300, 0x301], False)
    assert (info.process_id, info.lin_addr) == (None, None)
    with lib.open_device("py0") as dev:
        assert dev.size == 4096
        dev.write(10, b"hello")
        assert dev.read(10, 5) == b"hello"
        dev.write_port(0x301, 0xAB)
        assert dev.read_port(0x301) == 0xAB
        [info] = lib.devices()
        assert (info.open, info.process_id, info.lin_addr) == (True, os.getpid(), dev.base)
    lib.rename_device("py0", "py1")
    lib.discard_device("py1")
    assert lib.devices() == []


def test_snapshot_records_are_dataclasses(lib: kavrimod.Library) -> None:
    lib.register_device("dc0", phys_addr=0xD0000, mem_size=4096, irq=7, ports=[0x310])
    [info] = lib.devices()
    assert dataclasses.is_dataclass(info)
    fields = dataclasses.asdict(info)
    assert {k: fields[k] for k in ("name", "irq", "phys_addr", "mem_size", "ports")} == {
        "name": "dc0",
        "irq": 7,
        "phys_addr": 0xD0000,
        "mem_size": 4096,
        "ports": [0x310],
    }
    assert info == lib.devices()[0], "two snapshots of one table compare equal"


def test_refusals_raise_with_status_name_and_text(lib: kavrimod.Library) -> None:
    with pytest.raises(kavrimod.KavrimodError) as caught:
        lib.open_device("nothing")
    error = caught.value
    assert error.status == 13 and error.status is kavrimod.Status.UNKNOWN_DEVICE
    assert (error.name, error.text, error.operation) == ("UNKNOWN_DEVICE", "Unknown device", "KavriOpenDevice")
    assert str(error) == "KavriOpenDevice: Unknown device (UNKNOWN_DEVICE, status 13)"
    assert lib.error_text(-3) == "??? (-3)"

    lib.register_device("twice", phys_addr=0xD0000, mem_size=4096)
    with pytest.raises(kavrimod.KavrimodError) as caught:
        lib.register_device("twice", phys_addr=0xE0000, mem_size=4096)
    assert caught.value.status is kavrimod.Status.DEVICE_ALREADY_EXISTS
    with pytest.raises(ValueError):
        lib.register_device("zero", phys_addr=0xF0000, mem_size=4096, ports=[0x300, 0])


def test_window_bounds_are_checked_before_touching_memory(lib: kavrimod.Library) -> None:
    lib.register_device("py1", phys_addr=0xE0000, mem_size=64)
    with lib.open_device("py1") as dev:
        with pytest.raises(ValueError):
            dev.write(60, b"12345")
        with pytest.raises(ValueError):
            dev.read(-1, 2)


def test_memory_is_the_window_itself_and_goes_with_the_device(lib: kavrimod.Library) -> None:
    lib.register_device("mv0", phys_addr=0xD0000, mem_size=256)
    with lib.open_device("mv0") as dev:
        memory = dev.memory
        assert (len(memory), memory.format, memory.readonly) == (256, "B", False)
        memory[16:21] = b"hello"
        assert dev.read(16, 5) == b"hello", "a write through the view reaches the card"
        dev.write(32, b"\x01\x02\x03\x04")
        assert bytes(memory[32:36]) == b"\x01\x02\x03\x04", "the view shows the card's bytes"
        assert dev.memory is memory
        with pytest.raises(IndexError):
            memory[256]
        with pytest.raises(ValueError):
            memory[250:260] = b"0123456789"
    with pytest.raises(ValueError):
        memory[0]
    with pytest.raises(ValueError):
        dev.memory


def test_ports_by_width_low_byte_first(lib: kavrimod.Library) -> None:
    lib.register_device("io0", phys_addr=0xD0000, mem_size=4096, ports=[0x300, 0x301, 0x302, 0x303])
    with lib.open_device("io0") as dev:
        dev.write_port(0x300, 0x04030201, width=4)
        assert [dev.read_port(p) for p in range(0x300, 0x304)] == [1, 2, 3, 4]
        assert dev.read_port(0x302, width=2) == 0x0403
        with pytest.raises(kavrimod.KavrimodError) as caught:
            dev.read_port(0x302, width=4)
        assert caught.value.status is kavrimod.Status.RESOURCE_ACCESS_ERROR
        with pytest.raises(kavrimod.KavrimodError) as caught:
            dev.write_port(0x300, 1, width=3)
        assert caught.value.status is kavrimod.Status.ILLEGAL_CALL


def test_wait_ended_by_another_thread_and_timeout(lib: kavrimod.Library) -> None:
    lib.register_device("py2", phys_addr=0xF0000, mem_size=4096)
    with lib.open_device("py2") as dev:
        writer = threading.Timer(0.05, dev.write, args=(128, b"\x01\x02\x03\x04"))
        writer.start()
        dev.wait_for_value(128, b"\x01\x02\x03\x04", timeout_ms=20000)
        writer.join()
        started = time.monotonic()
        with pytest.raises(kavrimod.KavrimodError) as caught:
            dev.wait_for_change(128, b"\x01\x02\x03\x04", timeout_ms=50)
        assert caught.value.status is kavrimod.Status.TIMEOUT
        assert time.monotonic() - started >= 0.05


def test_trace_level_and_data(lib: kavrimod.Library) -> None:
    lib.trace_level = 1
    assert lib.trace_level == 1
    lib.devices()
    assert f"pid {os.getpid()}".encode() in lib.trace_data()
    lib.trace_flush()
    lib.trace_level = 0
