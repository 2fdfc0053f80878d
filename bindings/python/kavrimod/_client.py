# SPDX-License-Identifier: MIT
"""The library's exports as Python objects: Library, Device, DeviceInfo."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Iterable, List, Optional

from ._loader import load_library
from ._status import KavrimodError

INFINITE = 0xFFFFFFFF
LIBRARY_VERSION = 512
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


class Device:
    """An open device; close it, or use it in a `with` block.

    ``memory`` is the card's memory window itself, as a writable memoryview
    of ``size`` bytes; ``read`` and ``write`` copy through the library. Both
    refuse offsets outside the window. The window is unmapped when the device
    closes: close() releases the memoryview it handed out, and views sliced
    from it must not be used after that.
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
        self._memory: Optional[memoryview] = None

    def close(self) -> None:
        if self.handle is not None:
            handle, self.handle = self.handle, None
            if self._memory is not None:
                self._memory.release()
                self._memory = None
            self._lib._check("KavriCloseDevice", self._lib._c.KavriCloseDevice(handle))

    def __enter__(self) -> Device:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def memory(self) -> memoryview:
        if self.handle is None:
            raise ValueError(f"device {self.name} is closed: its memory window is gone")
        if self._memory is None:
            window = (ctypes.c_ubyte * self.size).from_address(self.base)
            self._memory = memoryview(window).cast("B")
        return self._memory

    def _in_window(self, offset: int, length: int) -> None:
        if offset < 0 or length < 0 or offset + length > self.size:
            raise ValueError(f"offset {offset} + length {length} is outside the {self.size}-byte window")

    def read(self, offset: int, length: int) -> bytes:
        self._in_window(offset, length)
        buffer = ctypes.create_string_buffer(length)
        self._lib._c.KavriReadPhysMem(self.base, offset, buffer, length)
        return buffer.raw

    def write(self, offset: int, data: bytes) -> None:
        data = bytes(data)
        self._in_window(offset, len(data))
        self._lib._c.KavriWritePhysMem(self.base, offset, data, len(data))

    def read_port(self, port: int, width: int = 1) -> int:
        """One access of `width` bytes (1, 2 or 4); the first port is the low byte."""
        buffer = ctypes.create_string_buffer(4)
        self._lib._check("KavriReadPort", self._lib._c.KavriReadPort(self.handle, port, width, buffer))
        return int.from_bytes(buffer.raw[:width], "little")

    def write_port(self, port: int, value: int, width: int = 1) -> None:
        data = int(value).to_bytes(width, "little") if width in (1, 2, 4) else b"\0" * 4
        self._lib._check("KavriWritePort", self._lib._c.KavriWritePort(self.handle, port, width, data))

    def control(self, value: int) -> None:
        self._lib._check("KavriControlDevice", self._lib._c.KavriControlDevice(self.handle, value))

    def wait_for_value(self, offset: int, reference: bytes, timeout_ms: int = INFINITE) -> None:
        """Waits until the bytes at offset equal `reference` (at most 4 bytes);
        raises KavrimodError with Status.TIMEOUT when `timeout_ms` passes first."""
        reference = bytes(reference)
        self._lib._check(
            "KavriWaitForMemValue",
            self._lib._c.KavriWaitForMemValue(self.handle, offset, len(reference), reference, timeout_ms),
        )

    def wait_for_change(self, offset: int, reference: bytes, timeout_ms: int = INFINITE) -> None:
        """Waits until the bytes at offset differ from `reference` (at most 4
        bytes); raises KavrimodError with Status.TIMEOUT when `timeout_ms` passes first."""
        reference = bytes(reference)
        self._lib._check(
            "KavriWaitForMemChange",
            self._lib._c.KavriWaitForMemChange(self.handle, offset, len(reference), reference, timeout_ms),
        )


class Library:
    """The loaded library; see load_library for where it is looked for.

    The library connects to the driver when it is loaded, so set
    KAVRIMOD_DEVICE_DIR (or run under `kavrimod-sim run --`) before the first
    Library() of the process.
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
        pass

    def error_text(self, status: int) -> str:
        buffer = ctypes.create_string_buffer(64)
        self._c.KavriGetErrorText(status, buffer, len(buffer))
        return buffer.value.decode("ascii")

    def _check(self, operation: str, status: int) -> None:
        if status != 0:
            raise KavrimodError(operation, status, self.error_text(status))

    def check_version(self, client_version: int = LIBRARY_VERSION) -> str:
        """Returns the driver's version text."""
        buffer = ctypes.create_string_buffer(VERSION_TEXT_MAX + 1)
        self._check("KavriCheckVersion", self._c.KavriCheckVersion(client_version, buffer, VERSION_TEXT_MAX))
        return buffer.value.decode("latin-1")

    def register_device(self, name: str, phys_addr: int, mem_size: int, irq: int = 0, ports: Iterable[int] = ()) -> None:
        port_list = list(ports)
        if 0 in port_list:
            raise ValueError("port 0 cannot be registered: it ends the port list")
        array = (_u32 * (len(port_list) + 1))(*port_list, 0)
        self._check("KavriRegisterDevice", self._c.KavriRegisterDevice(name.encode(), phys_addr, mem_size, irq, array))

    def discard_device(self, name: str) -> None:
        self._check("KavriDiscardDevice", self._c.KavriDiscardDevice(name.encode()))

    def rename_device(self, name: str, new_name: str) -> None:
        self._check("KavriRenameDevice", self._c.KavriRenameDevice(name.encode(), new_name.encode()))

    def devices(self) -> List[DeviceInfo]:
        """The driver's device table, from one snapshot."""
        snapshot = ctypes.create_string_buffer(SNAPSHOT_SIZE)
        self._check("KavriMakeDeviceSnapshot", self._c.KavriMakeDeviceSnapshot(snapshot))
        return [DeviceInfo._read(self._c, snapshot, i) for i in range(self._c.KavriGetDeviceCount(snapshot))]

    def open_device(self, name: str) -> Device:
        handle = _u32()
        self._check("KavriOpenDevice", self._c.KavriOpenDevice(name.encode(), ctypes.byref(handle)))
        try:
            return Device(self, name, handle.value)
        except KavrimodError:
            self._c.KavriCloseDevice(handle.value)
            raise

    @property
    def trace_level(self) -> int:
        level = _i32()
        self._check("KavriTraceGetLevel", self._c.KavriTraceGetLevel(ctypes.byref(level)))
        return level.value

    @trace_level.setter
    def trace_level(self, level: int) -> None:
        self._check("KavriTraceSetLevel", self._c.KavriTraceSetLevel(level))

    def trace_flush(self) -> None:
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
