# SPDX-License-Identifier: MIT
"""The package against a running simulator: the road through the exports,
refusals, the memory window, waits, the trace."""

from __future__ import annotations

import dataclasses
import datetime
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import kavrimod
from kavrimod.testing import Simulator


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


CLOSED_USES = [
    ("read", lambda dev: dev.read(0, 4)),
    ("write", lambda dev: dev.write(0, b"\x01")),
    ("read_port", lambda dev: dev.read_port(0x300)),
    ("write_port", lambda dev: dev.write_port(0x300, 1)),
    ("control", lambda dev: dev.control(1)),
    ("wait_for_value", lambda dev: dev.wait_for_value(0, b"\x00", timeout=0)),
    ("wait_for_change", lambda dev: dev.wait_for_change(0, b"\x00", timeout=0)),
    ("memory", lambda dev: dev.memory),
]


@pytest.mark.parametrize("use", [use for _, use in CLOSED_USES], ids=[name for name, _ in CLOSED_USES])
def test_every_use_of_a_closed_device_raises_the_packages_error(lib: kavrimod.Library, use) -> None:
    lib.register_device("gone0", phys_addr=0xD0000, mem_size=4096, ports=[0x300])
    dev = lib.open_device("gone0")
    dev.close()
    dev.close()  # a second close does nothing
    with pytest.raises(kavrimod.DeviceClosedError, match="device gone0 is closed") as caught:
        use(dev)
    assert isinstance(caught.value, ValueError)
    assert dev.closed


def test_close_refuses_while_views_of_the_window_live(lib: kavrimod.Library) -> None:
    lib.register_device("view0", phys_addr=0xD0000, mem_size=256)
    dev = lib.open_device("view0")
    part = dev.memory[16:32]
    with pytest.raises(BufferError, match="views of its memory window"):
        dev.close()
    part[0] = 7  # the window is still mapped
    assert dev.read(16, 1) == b"\x07"
    part.release()
    dev.close()
    assert dev.closed


def test_a_close_from_another_thread_ends_a_wait_with_the_closed_error(lib: kavrimod.Library) -> None:
    lib.register_device("shut0", phys_addr=0xD0000, mem_size=4096)
    dev = lib.open_device("shut0")
    closer = threading.Timer(0.05, dev.close)
    closer.start()
    with pytest.raises(kavrimod.DeviceClosedError):
        dev.wait_for_value(0, b"\x01", timeout=60)
    closer.join()
    assert dev.closed


@pytest.mark.parametrize(
    "limit",
    [{"timeout": 0.05}, {"timeout": datetime.timedelta(milliseconds=50)}, {"timeout_ms": 50}, {"timeout": 0}],
    ids=["seconds", "timedelta", "milliseconds", "zero"],
)
def test_time_outs_in_seconds_timedeltas_and_milliseconds_raise_a_timeout_error(lib: kavrimod.Library, limit) -> None:
    lib.register_device("tmo0", phys_addr=0xD0000, mem_size=4096)
    with lib.open_device("tmo0") as dev:
        started = time.monotonic()
        with pytest.raises(kavrimod.WaitTimeoutError) as caught:
            dev.wait_for_value(0, b"\x01", **limit)
        elapsed = time.monotonic() - started
        assert isinstance(caught.value, TimeoutError) and isinstance(caught.value, kavrimod.KavrimodError)
        assert caught.value.status is kavrimod.Status.TIMEOUT
        assert elapsed >= (0 if limit == {"timeout": 0} else 0.05), "a wait lasts at least its time-out"
        dev.wait_for_value(0, b"\x00", **limit)  # a condition that holds returns at once


@pytest.mark.parametrize(
    "limit, refusal",
    [
        ({"timeout": 1, "timeout_ms": 1000}, TypeError),
        ({"timeout": -1}, ValueError),
        ({"timeout": float("nan")}, ValueError),
        ({"timeout_ms": -1}, ValueError),
        ({"timeout_ms": kavrimod.INFINITE + 1}, ValueError),
    ],
)
def test_time_outs_that_mean_nothing_are_refused_before_any_wait(lib: kavrimod.Library, limit, refusal) -> None:
    lib.register_device("tmo1", phys_addr=0xD0000, mem_size=4096)
    with lib.open_device("tmo1") as dev:
        with pytest.raises(refusal):
            dev.wait_for_value(0, b"\x01", **limit)


WAITING_CLIENT = """
import kavrimod
lib = kavrimod.Library()
lib.register_device("int0", phys_addr=0xD0000, mem_size=4096)
with lib.open_device("int0") as dev:
    print("waiting", flush=True)
    try:
        dev.wait_for_value(0, b"\\x01")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def test_ctrl_c_ends_a_wait_without_time_out(kavrimod_simulator: Simulator) -> None:
    client = subprocess.Popen(
        [sys.executable, "-c", WAITING_CLIENT], env=kavrimod_simulator.env, stdout=subprocess.PIPE, text=True
    )
    try:
        assert client.stdout.readline() == "waiting\n"
        time.sleep(0.2)  # into the library's wait
        client.send_signal(signal.SIGINT)
        out, _ = client.communicate(timeout=60)  # only stops a hung run
    finally:
        client.kill()
    assert out == "interrupted\n"
    assert client.returncode == 0


@pytest.mark.parametrize("width, value", [(1, 0x100), (2, 0x10000), (4, 1 << 32), (1, -1)])
def test_a_port_value_too_wide_for_its_width_names_the_width(lib: kavrimod.Library, width, value) -> None:
    lib.register_device("wide0", phys_addr=0xD0000, mem_size=4096, ports=[0x300, 0x301, 0x302, 0x303])
    with lib.open_device("wide0") as dev:
        with pytest.raises(ValueError, match=f"width {width}"):
            dev.write_port(0x300, value, width=width)


@pytest.mark.parametrize(
    "call, what",
    [
        (lambda dev: dev.read_port(0x10300), "port 0x10300"),
        (lambda dev: dev.write_port(-1, 0), "port -0x1"),
        (lambda dev: dev.control(1 << 31), "control value 0x80000000"),
    ],
)
def test_numbers_that_ctypes_would_cut_short_are_refused(lib: kavrimod.Library, call, what) -> None:
    lib.register_device("cut0", phys_addr=0xD0000, mem_size=4096, ports=[0x300])
    with lib.open_device("cut0") as dev:
        with pytest.raises(ValueError, match=what):
            call(dev)


def test_library_with_block_closes_the_devices_opened_through_it(lib: kavrimod.Library) -> None:
    lib.register_device("lw0", phys_addr=0xD0000, mem_size=4096)
    lib.register_device("lw1", phys_addr=0xE0000, mem_size=4096)
    with kavrimod.Library() as scoped:
        first, second = scoped.open_device("lw0"), scoped.open_device("lw1")
        second.close()
    assert first.closed and second.closed
    assert [device.open for device in lib.devices()] == [False, False]
