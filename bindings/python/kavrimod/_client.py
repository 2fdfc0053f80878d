# SPDX-License-Identifier: MIT
"""The library's exports as Python objects: Library, Device, DeviceInfo."""

from __future__ import annotations

import contextlib
import ctypes
import datetime
import math
import operator
import sys
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, List, Optional, Tuple, Union

from ._loader import load_library
from ._status import DeviceClosedError, KavrimodError, Status, error_of

# KAVRI_INFINITE: a wait's time-out in milliseconds that means none.
INFINITE = 0xFFFFFFFF
# KAVRI_LIBRARY_VERSION: the version a client passes to check_version.
LIBRARY_VERSION = 512
# KAVRI_SNAPSHOT_SIZE: the bytes of one device snapshot.
SNAPSHOT_SIZE = 1874
VERSION_TEXT_MAX = 256
TRACE_CHUNK_MAX = 1024

_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_u16 = ctypes.c_uint16
_vp = ctypes.c_void_p
_cp = ctypes.c_char_p

_PROTOTYPES = {
    "KavriGetErrorText": (_i32, [_i32, _cp, _u32]),
    "KavriCheckVersion": (_i32, [_u32, _cp, _u32]),
    "KavriMakeDeviceSnapshot": (_i32, [_vp]),
    "KavriGetDeviceCount": (_u32, [_vp]),
    "KavriGetDeviceName": (_cp, [_vp, _u32]),
    "KavriGetDeviceBus": (_i32, [_vp, _u32]),
    "KavriGetDeviceSlot": (_u16, [_vp, _u32]),
    "KavriGetDeviceIrq": (_u32, [_vp, _u32]),
    "KavriGetDeviceMemSize": (_u32, [_vp, _u32]),
    "KavriGetDevicePhysAddr": (_u32, [_vp, _u32]),
    "KavriGetDevicePortsInUse": (_u32, [_vp, _u32]),
    "KavriGetDevicePort": (_u32, [_vp, _u32, _u32]),
    "KavriGetDeviceId": (_cp, [_vp, _u32]),
    "KavriIsDeviceOpen": (_i32, [_vp, _u32]),
    "KavriGetDeviceProcessId": (_u32, [_vp, _u32]),
    "KavriGetDeviceLinAddr": (_u32, [_vp, _u32]),
    "KavriRegisterDevice": (_i32, [_cp, _u32, _u32, _u16, ctypes.POINTER(_u32)]),
    "KavriDiscardDevice": (_i32, [_cp]),
    "KavriRenameDevice": (_i32, [_cp, _cp]),
    "KavriOpenDevice": (_i32, [_cp, ctypes.POINTER(_u32)]),
    "KavriCloseDevice": (_i32, [_u32]),
    "KavriControlDevice": (_i32, [_u32, _i32]),
    "KavriGetPhysMem": (_i32, [_u32, ctypes.POINTER(_u32)]),
    "KavriGetMemSize": (_i32, [_u32, ctypes.POINTER(_u32)]),
    "KavriReadPhysMem": (None, [_u32, _u32, _vp, _u32]),
    "KavriWritePhysMem": (None, [_u32, _u32, _vp, _u32]),
    "KavriReadPort": (_i32, [_u32, _u16, _u32, _vp]),
    "KavriWritePort": (_i32, [_u32, _u16, _u32, _vp]),
    "KavriWaitForMemValue": (_i32, [_u32, _u32, _i32, _vp, _u32]),
    "KavriWaitForMemChange": (_i32, [_u32, _u32, _i32, _vp, _u32]),
    "KavriTraceFlush": (_i32, []),
    "KavriTraceGetLevel": (_i32, [ctypes.POINTER(_i32)]),
    "KavriTraceSetLevel": (_i32, [_i32]),
    "KavriTraceGetData": (_i32, [_vp, _u32, ctypes.POINTER(_u32), _i32]),
}


@dataclass
class DeviceInfo:
    """One record of a device snapshot. process_id and lin_addr are None
    while the device is not open."""

    name: str
    bus: int
    slot: int
    irq: int
    mem_size: int
    phys_addr: int
    ports: List[int]
    id: str
    open: bool
    process_id: Optional[int]
    lin_addr: Optional[int]

    @classmethod
    def _read(cls, c: ctypes.CDLL, snapshot: ctypes.Array, index: int) -> DeviceInfo:
        is_open = c.KavriIsDeviceOpen(snapshot, index) != 0
        return cls(
            name=c.KavriGetDeviceName(snapshot, index).decode("latin-1"),
            bus=c.KavriGetDeviceBus(snapshot, index),
            slot=c.KavriGetDeviceSlot(snapshot, index),
            irq=c.KavriGetDeviceIrq(snapshot, index),
            mem_size=c.KavriGetDeviceMemSize(snapshot, index),
            phys_addr=c.KavriGetDevicePhysAddr(snapshot, index),
            ports=[c.KavriGetDevicePort(snapshot, index, p) for p in range(c.KavriGetDevicePortsInUse(snapshot, index))],
            id=c.KavriGetDeviceId(snapshot, index).decode("latin-1"),
            open=is_open,
            process_id=c.KavriGetDeviceProcessId(snapshot, index) if is_open else None,
            lin_addr=c.KavriGetDeviceLinAddr(snapshot, index) if is_open else None,
        )


# The longest single wait handed to the library: a wait returns to Python at
# least this often, so that signals (Ctrl-C) are handled and a close from
# another thread is seen.
WAIT_SLICE_MS = 100

Timeout = Union[float, int, datetime.timedelta, None]


def timeout_in_ms(timeout: Timeout = None, timeout_ms: Optional[int] = None) -> Optional[int]:
    """The time-out of a wait in whole milliseconds (rounded up), None for none.

    `timeout` is in seconds (a float or int) or a datetime.timedelta;
    `timeout_ms` in milliseconds, where INFINITE means none. Give at most one;
    with neither the wait has no time-out. Raises TypeError for both, ValueError
    for a negative or NaN time-out or a `timeout_ms` above INFINITE.
    """
    if timeout is not None and timeout_ms is not None:
        raise TypeError("give timeout (seconds) or timeout_ms, not both")
    if timeout_ms is not None:
        ms = operator.index(timeout_ms)
        if not 0 <= ms <= INFINITE:
            raise ValueError(f"timeout_ms {ms} is not 0 to INFINITE (0x{INFINITE:X})")
        return None if ms == INFINITE else ms
    if timeout is None:
        return None
    seconds = timeout.total_seconds() if isinstance(timeout, datetime.timedelta) else float(timeout)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"a time-out of {timeout!r} is not 0 or more seconds")
    return None if math.isinf(seconds) else math.ceil(seconds * 1000)


def in_range(what: str, value: int, low: int, high: int) -> int:
    """`value` as an int when it lies in low to high; else ValueError naming `what`
    (ctypes would cut it to the argument's width without a word)."""
    value = operator.index(value)
    if not low <= value <= high:
        raise ValueError(f"{what} {value:#x} is not {low:#x} to {high:#x}")
    return value


# Every Device open in the process, for Library.close and the test fixture.
_open_devices: "weakref.WeakSet[Device]" = weakref.WeakSet()


class Device:
    """An open device; close it, or use it in a `with` block.

    ``memory`` is the card's memory window itself, as a writable memoryview
    of ``size`` bytes; ``read`` and ``write`` copy through the library. Both
    refuse offsets outside the window. ``base`` is the window's address in
    this process and ``handle`` the driver's handle (None once closed).

    Once closed, every use raises DeviceClosedError (a ValueError). The
    window is unmapped when the device closes, so close() refuses, with
    BufferError as mmap does, while views of ``memory`` (slices, exports,
    ``memory.obj``) are still alive; release them first. A close from another
    thread waits for the calls in flight on the device (a wait returns within
    WAIT_SLICE_MS), which then end with DeviceClosedError.
    """

    def __init__(self, lib: Library, name: str, handle: int) -> None:
        self._lib = lib
        self.name = name
        self.handle: Optional[int] = handle
        base, size = _u32(), _u32()
        lib._check("KavriGetPhysMem", lib._c.KavriGetPhysMem(handle, ctypes.byref(base)))
        lib._check("KavriGetMemSize", lib._c.KavriGetMemSize(handle, ctypes.byref(size)))
        self.base: int = base.value
        self.size: int = size.value
        self._window: Optional[ctypes.Array] = None
        self._memory: Optional[memoryview] = None
        self._state = threading.Condition()
        self._users = 0  # calls in flight; guarded by _state
        self._closing = False  # guarded by _state
        _open_devices.add(self)

    def __repr__(self) -> str:
        state = "closed" if self.handle is None else f"handle 0x{self.handle:08x}, {self.size} bytes at 0x{self.base:x}"
        return f"<kavrimod.Device {self.name} ({state})>"

    @property
    def closed(self) -> bool:
        """Whether close() has been called (and succeeded)."""
        return self.handle is None

    def close(self) -> None:
        """Closes the device (KavriCloseDevice); a second call does nothing.

        Raises BufferError, and leaves the device open, while views of
        ``memory`` are alive; KavrimodError when the driver refuses the close
        (the device is closed on this side all the same).
        """
        with self._state:
            if self.handle is None or self._closing:
                return
            self._closing = True
            self._state.wait_for(lambda: self._users == 0)
            try:
                self._let_go_of_window()
            except BufferError:
                self._closing = False
                raise
            handle, self.handle = self.handle, None
        _open_devices.discard(self)
        self._lib._check("KavriCloseDevice", self._lib._c.KavriCloseDevice(handle))

    def _let_go_of_window(self) -> None:
        """Releases the view handed out; raises BufferError while others are alive. REQUIRES: _state held."""
        if self._memory is not None:
            self._memory.release()
            self._memory = None
        if self._window is not None:
            window, self._window = self._window, None
            # Held here and by getrefcount's argument: any more is a view (or
            # memory.obj) that would outlive the mapping.
            if sys.getrefcount(window) > 2:
                self._window = window
                raise BufferError(f"device {self.name}: views of its memory window are still alive; release them first")

    def __enter__(self) -> Device:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @contextlib.contextmanager
    def _in_use(self, what: str) -> Iterator[int]:
        """The handle, held open against a close from another thread while the block runs."""
        with self._state:
            if self.handle is None or self._closing:
                raise DeviceClosedError(self.name, f"cannot {what}")
            self._users += 1
            handle = self.handle
        try:
            yield handle
        finally:
            with self._state:
                self._users -= 1
                if self._users == 0:
                    self._state.notify_all()

    @property
    def memory(self) -> memoryview:
        """The card's memory window as a writable memoryview of ``size`` bytes (format "B")."""
        with self._state:
            if self.handle is None or self._closing:
                raise DeviceClosedError(self.name, "its memory window is gone")
            if self._memory is None:
                if self._window is None:
                    self._window = (ctypes.c_ubyte * self.size).from_address(self.base)
                self._memory = memoryview(self._window).cast("B")
            return self._memory

    def _in_window(self, offset: int, length: int) -> Tuple[int, int]:
        offset, length = operator.index(offset), operator.index(length)
        if offset < 0 or length < 0 or offset + length > self.size:
            raise ValueError(f"offset {offset} + length {length} is outside the {self.size}-byte window")
        return offset, length

    def read(self, offset: int, length: int) -> bytes:
        """`length` bytes of card memory from `offset` (KavriReadPhysMem)."""
        offset, length = self._in_window(offset, length)
        buffer = ctypes.create_string_buffer(length)
        with self._in_use("read its memory"):
            self._lib._c.KavriReadPhysMem(self.base, offset, buffer, length)
        return buffer.raw

    def write(self, offset: int, data: bytes) -> None:
        """Writes `data` (any bytes-like object) to card memory at `offset` (KavriWritePhysMem)."""
        data = bytes(data)
        offset, _ = self._in_window(offset, len(data))
        with self._in_use("write its memory"):
            self._lib._c.KavriWritePhysMem(self.base, offset, data, len(data))

    def read_port(self, port: int, width: int = 1) -> int:
        """One access of `width` bytes (1, 2 or 4); the first port is the low byte."""
        port = in_range("port", port, 0, 0xFFFF)
        buffer = ctypes.create_string_buffer(4)
        with self._in_use("read a port") as handle:
            self._lib._check("KavriReadPort", self._lib._c.KavriReadPort(handle, port, width, buffer))
        return int.from_bytes(buffer.raw[:width], "little")

    def write_port(self, port: int, value: int, width: int = 1) -> None:
        """Writes `value` in one access of `width` bytes (1, 2 or 4), low byte to the first port.

        Raises ValueError, naming the width, for a value that does not fit in it.
        """
        port = in_range("port", port, 0, 0xFFFF)
        value = operator.index(value)
        if width in (1, 2, 4):
            if not 0 <= value < 1 << (8 * width):
                raise ValueError(f"value {value:#x} does not fit in a port access of width {width} ({width} byte(s))")
            data = value.to_bytes(width, "little")
        else:
            data = b"\0" * 4  # the library refuses the width itself (ILLEGAL_CALL)
        with self._in_use("write a port") as handle:
            self._lib._check("KavriWritePort", self._lib._c.KavriWritePort(handle, port, width, data))

    def control(self, value: int) -> None:
        """Sends the device a control value, a signed 32-bit number (KavriControlDevice)."""
        value = in_range("control value", value, -(1 << 31), (1 << 31) - 1)
        with self._in_use("control it") as handle:
            self._lib._check("KavriControlDevice", self._lib._c.KavriControlDevice(handle, value))

    def wait_for_value(
        self, offset: int, reference: bytes, *, timeout: Timeout = None, timeout_ms: Optional[int] = None
    ) -> None:
        """Waits until the bytes at `offset` equal `reference` (at most 4 bytes).

        `timeout` is in seconds (float) or a datetime.timedelta, `timeout_ms`
        in milliseconds (INFINITE: none); with neither, the wait has none.
        Returns when the condition held; raises WaitTimeoutError (a
        KavrimodError with Status.TIMEOUT, and a TimeoutError) when the time
        passes first, after at least that long. A time-out of 0 compares once.
        The wait reacts to signals (Ctrl-C) within WAIT_SLICE_MS.
        """
        self._wait("KavriWaitForMemValue", offset, reference, timeout_in_ms(timeout, timeout_ms))

    def wait_for_change(
        self, offset: int, reference: bytes, *, timeout: Timeout = None, timeout_ms: Optional[int] = None
    ) -> None:
        """Waits until the bytes at `offset` differ from `reference` (at most 4 bytes).

        Time-outs, result and errors as for wait_for_value.
        """
        self._wait("KavriWaitForMemChange", offset, reference, timeout_in_ms(timeout, timeout_ms))

    def _wait(self, export: str, offset: int, reference: bytes, limit_ms: Optional[int]) -> None:
        # The library's wait, in slices of at most WAIT_SLICE_MS: between two
        # the interpreter runs its signal handlers, and a close is seen.
        reference = bytes(reference)
        wait = getattr(self._lib._c, export)
        deadline = None if limit_ms is None else time.monotonic() + limit_ms / 1000
        while True:
            if deadline is None:
                slice_ms = WAIT_SLICE_MS
            else:
                slice_ms = min(WAIT_SLICE_MS, max(0, math.ceil((deadline - time.monotonic()) * 1000)))
            with self._in_use("wait on its memory") as handle:
                status = wait(handle, offset, len(reference), reference, slice_ms)
            if status != Status.TIMEOUT or (deadline is not None and time.monotonic() >= deadline):
                self._lib._check(export, status)
                return


class Library:
    """The loaded library; see load_library for where it is looked for.

    The library connects to the driver when it is loaded, so set
    KAVRIMOD_DEVICE_DIR (or run under `kavrimod-sim run --`) before the first
    Library() of the process; later ones share that connection.

    As a context manager, `with Library() as lib:` closes, when the block
    ends, every device opened through `lib` and still open; the library
    itself stays loaded and connected (the process keeps one connection).
    """

    def __init__(self, path: Optional[str] = None) -> None:
        self._c = load_library(path)
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(self._c, name)
            function.restype = restype
            function.argtypes = argtypes

    def __enter__(self) -> Library:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes every device opened through this Library that is still open.

        Each is tried; the first failure (BufferError for live views of a
        window, KavrimodError for a refusal) is raised once all were tried.
        """
        close_devices(lambda device: device._lib is self)

    def error_text(self, status: int) -> str:
        """The library's text of a status code (KavriGetErrorText)."""
        buffer = ctypes.create_string_buffer(64)
        self._c.KavriGetErrorText(status, buffer, len(buffer))
        return buffer.value.decode("ascii")

    def _check(self, operation: str, status: int) -> None:
        if status != 0:
            raise error_of(operation, status, self.error_text(status))

    def check_version(self, client_version: int = LIBRARY_VERSION) -> str:
        """Checks the library's and the driver's versions (KavriCheckVersion); returns the driver's version text."""
        buffer = ctypes.create_string_buffer(VERSION_TEXT_MAX + 1)
        self._check("KavriCheckVersion", self._c.KavriCheckVersion(client_version, buffer, VERSION_TEXT_MAX))
        return buffer.value.decode("latin-1")

    def register_device(self, name: str, phys_addr: int, mem_size: int, irq: int = 0, ports: Iterable[int] = ()) -> None:
        """Registers a device (KavriRegisterDevice): its name (1 to 8 characters), memory and ports."""
        port_list = list(ports)
        if 0 in port_list:
            raise ValueError("port 0 cannot be registered: it ends the port list")
        array = (_u32 * (len(port_list) + 1))(*port_list, 0)
        self._check("KavriRegisterDevice", self._c.KavriRegisterDevice(name.encode(), phys_addr, mem_size, irq, array))

    def discard_device(self, name: str) -> None:
        """Removes a registered device that no process has open (KavriDiscardDevice)."""
        self._check("KavriDiscardDevice", self._c.KavriDiscardDevice(name.encode()))

    def rename_device(self, name: str, new_name: str) -> None:
        """Gives a registered device a new name (KavriRenameDevice)."""
        self._check("KavriRenameDevice", self._c.KavriRenameDevice(name.encode(), new_name.encode()))

    def devices(self) -> List[DeviceInfo]:
        """The driver's device table, from one snapshot."""
        snapshot = ctypes.create_string_buffer(SNAPSHOT_SIZE)
        self._check("KavriMakeDeviceSnapshot", self._c.KavriMakeDeviceSnapshot(snapshot))
        return [DeviceInfo._read(self._c, snapshot, i) for i in range(self._c.KavriGetDeviceCount(snapshot))]

    def open_device(self, name: str) -> Device:
        """Opens a device for this process (KavriOpenDevice); close the Device, or use it in a `with` block."""
        handle = _u32()
        self._check("KavriOpenDevice", self._c.KavriOpenDevice(name.encode(), ctypes.byref(handle)))
        try:
            return Device(self, name, handle.value)
        except Exception:
            self._c.KavriCloseDevice(handle.value)
            raise

    @property
    def trace_level(self) -> int:
        """The driver's trace level (KavriTraceGetLevel); set it to change it (KavriTraceSetLevel)."""
        level = _i32()
        self._check("KavriTraceGetLevel", self._c.KavriTraceGetLevel(ctypes.byref(level)))
        return level.value

    @trace_level.setter
    def trace_level(self, level: int) -> None:
        self._check("KavriTraceSetLevel", self._c.KavriTraceSetLevel(level))

    def trace_flush(self) -> None:
        """Empties the driver's trace (KavriTraceFlush)."""
        self._check("KavriTraceFlush", self._c.KavriTraceFlush())

    def trace_data(self) -> bytes:
        """All the trace data the driver has, fetched TRACE_CHUNK_MAX bytes at a time."""
        chunks = []
        buffer = ctypes.create_string_buffer(TRACE_CHUNK_MAX)
        delivered = _u32()
        while True:
            self._check("KavriTraceGetData", self._c.KavriTraceGetData(buffer, TRACE_CHUNK_MAX, ctypes.byref(delivered), 0))
            if delivered.value == 0:
                return b"".join(chunks)
            chunks.append(buffer.raw[: delivered.value])


def close_devices(which: Callable[[Device], bool] = lambda device: True) -> None:
    """Closes the open devices of the process that `which` picks (all by default).

    Each is tried; the first failure is raised once all were tried.
    """
    failure: Optional[BaseException] = None
    for device in list(_open_devices):
        if which(device):
            try:
                device.close()
            except (BufferError, KavrimodError) as error:
                failure = failure or error
    if failure is not None:
        raise failure
