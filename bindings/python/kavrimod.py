"""Python binding of the Kavrimod client library (libkavrimod.so), via ctypes.

    import kavrimod
    with kavrimod.Library() as lib:          # loads the library, connects
        print(lib.check_version())
        lib.register_device("card0", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[0x300])
        with lib.open_device("card0") as dev:
            dev.write(0, b"hello")
            print(dev.read(0, 5), dev.read_port(0x300, 1))
        lib.discard_device("card0")

Every failing call raises KavrimodError, which carries the library's status
code and text. The library connects to the driver when it is loaded, so set
KAVRIMOD_DEVICE_DIR (or run under `kavrimod-sim run --`) before the first
Library() of the process.
"""

import ctypes
import ctypes.util
import os

__all__ = ["KavrimodError", "Library", "Device", "DeviceInfo", "INFINITE"]

INFINITE = 0xFFFFFFFF
LIBRARY_VERSION = 512
SNAPSHOT_SIZE = 1874

_u8p = ctypes.POINTER(ctypes.c_uint8)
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


class KavrimodError(Exception):
    """A call of the library that did not return 0."""

    def __init__(self, operation, status, text):
        super().__init__(f"{operation}: {text} (status {status})")
        self.operation = operation
        self.status = status
        self.text = text


class DeviceInfo:
    """One record of a device snapshot."""

    def __init__(self, lib, snapshot, index):
        c = lib._c
        self.name = c.KavriGetDeviceName(snapshot, index).decode("latin-1")
        self.bus = c.KavriGetDeviceBus(snapshot, index)
        self.slot = c.KavriGetDeviceSlot(snapshot, index)
        self.irq = c.KavriGetDeviceIrq(snapshot, index)
        self.mem_size = c.KavriGetDeviceMemSize(snapshot, index)
        self.phys_addr = c.KavriGetDevicePhysAddr(snapshot, index)
        self.ports = [c.KavriGetDevicePort(snapshot, index, p) for p in range(c.KavriGetDevicePortsInUse(snapshot, index))]
        self.id = c.KavriGetDeviceId(snapshot, index).decode("latin-1")
        self.open = c.KavriIsDeviceOpen(snapshot, index) != 0
        self.process_id = c.KavriGetDeviceProcessId(snapshot, index) if self.open else None
        self.lin_addr = c.KavriGetDeviceLinAddr(snapshot, index) if self.open else None

    def __repr__(self):
        return f"DeviceInfo(name={self.name!r}, irq={self.irq}, phys_addr={self.phys_addr:#x}, mem_size={self.mem_size}, ports={self.ports}, open={self.open})"


class Device:
    """An open device; close it, or use it in a `with` block."""

    def __init__(self, lib, name, handle):
        self._lib = lib
        self.name = name
        self.handle = handle
        base, size = _u32(), _u32()
        lib._check("KavriGetPhysMem", lib._c.KavriGetPhysMem(handle, ctypes.byref(base)))
        lib._check("KavriGetMemSize", lib._c.KavriGetMemSize(handle, ctypes.byref(size)))
        self.base = base.value
        self.size = size.value

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            self._lib._check("KavriCloseDevice", self._lib._c.KavriCloseDevice(handle))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _in_window(self, offset, length):
        if offset < 0 or length < 0 or offset + length > self.size:
            raise ValueError(f"offset {offset} + length {length} is outside the {self.size}-byte window")

    def read(self, offset, length):
        self._in_window(offset, length)
        buffer = ctypes.create_string_buffer(length)
        self._lib._c.KavriReadPhysMem(self.base, offset, buffer, length)
        return buffer.raw

    def write(self, offset, data):
        data = bytes(data)
        self._in_window(offset, len(data))
        self._lib._c.KavriWritePhysMem(self.base, offset, data, len(data))

    def read_port(self, port, width=1):
        buffer = ctypes.create_string_buffer(4)
        self._lib._check("KavriReadPort", self._lib._c.KavriReadPort(self.handle, port, width, buffer))
        return int.from_bytes(buffer.raw[:width], "little")

    def write_port(self, port, value, width=1):
        data = int(value).to_bytes(width, "little") if width in (1, 2, 4) else b"\0" * 4
        self._lib._check("KavriWritePort", self._lib._c.KavriWritePort(self.handle, port, width, data))

    def control(self, value):
        self._lib._check("KavriControlDevice", self._lib._c.KavriControlDevice(self.handle, value))

    def wait_for_value(self, offset, reference, timeout_ms=INFINITE):
        """Waits until the bytes at offset equal `reference` (at most 4 bytes)."""
        reference = bytes(reference)
        self._lib._check("KavriWaitForMemValue",
                         self._lib._c.KavriWaitForMemValue(self.handle, offset, len(reference), reference, timeout_ms))

    def wait_for_change(self, offset, reference, timeout_ms=INFINITE):
        """Waits until the bytes at offset differ from `reference` (at most 4 bytes)."""
        reference = bytes(reference)
        self._lib._check("KavriWaitForMemChange",
                         self._lib._c.KavriWaitForMemChange(self.handle, offset, len(reference), reference, timeout_ms))


class Library:
    """The loaded library. `path` defaults to $KAVRIMOD_LIBRARY, then the system's libkavrimod."""

    def __init__(self, path=None):
        path = path or os.environ.get("KAVRIMOD_LIBRARY") or ctypes.util.find_library("kavrimod") or "libkavrimod.so.1"
        self._c = ctypes.CDLL(path)
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(self._c, name)
            function.restype = restype
            function.argtypes = argtypes

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def error_text(self, status):
        buffer = ctypes.create_string_buffer(64)
        self._c.KavriGetErrorText(status, buffer, len(buffer))
        return buffer.value.decode("ascii")

    def _check(self, operation, status):
        if status != 0:
            raise KavrimodError(operation, status, self.error_text(status))

    def check_version(self, client_version=LIBRARY_VERSION):
        """Returns the driver's version text."""
        buffer = ctypes.create_string_buffer(257)
        self._check("KavriCheckVersion", self._c.KavriCheckVersion(client_version, buffer, 256))
        return buffer.value.decode("latin-1")

    def register_device(self, name, phys_addr, mem_size, irq=0, ports=()):
        ports = list(ports)
        if 0 in ports:
            raise ValueError("port 0 cannot be registered: it ends the port list")
        array = (_u32 * (len(ports) + 1))(*ports, 0)
        self._check("KavriRegisterDevice", self._c.KavriRegisterDevice(name.encode(), phys_addr, mem_size, irq, array))

    def discard_device(self, name):
        self._check("KavriDiscardDevice", self._c.KavriDiscardDevice(name.encode()))

    def rename_device(self, name, new_name):
        self._check("KavriRenameDevice", self._c.KavriRenameDevice(name.encode(), new_name.encode()))

    def devices(self):
        """The driver's device table, from one snapshot."""
        snapshot = ctypes.create_string_buffer(SNAPSHOT_SIZE)
        self._check("KavriMakeDeviceSnapshot", self._c.KavriMakeDeviceSnapshot(snapshot))
        return [DeviceInfo(self, snapshot, i) for i in range(self._c.KavriGetDeviceCount(snapshot))]

    def open_device(self, name):
        handle = _u32()
        self._check("KavriOpenDevice", self._c.KavriOpenDevice(name.encode(), ctypes.byref(handle)))
        try:
            return Device(self, name, handle.value)
        except KavrimodError:
            self._c.KavriCloseDevice(handle.value)
            raise

    @property
    def trace_level(self):
        level = _i32()
        self._check("KavriTraceGetLevel", self._c.KavriTraceGetLevel(ctypes.byref(level)))
        return level.value

    @trace_level.setter
    def trace_level(self, level):
        self._check("KavriTraceSetLevel", self._c.KavriTraceSetLevel(level))

    def trace_flush(self):
        self._check("KavriTraceFlush", self._c.KavriTraceFlush())

    def trace_data(self):
        """All the trace data the driver has, fetched 1024 bytes at a time."""
        chunks = []
        buffer = ctypes.create_string_buffer(1024)
        delivered = _u32()
        while True:
            self._check("KavriTraceGetData", self._c.KavriTraceGetData(buffer, 1024, ctypes.byref(delivered), 0))
            if delivered.value == 0:
                return b"".join(chunks)
            chunks.append(buffer.raw[:delivered.value])
