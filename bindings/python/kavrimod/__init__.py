# SPDX-License-Identifier: MIT
"""Python package of the Kavrimod client library (libkavrimod), via ctypes.

    import kavrimod
    lib = kavrimod.Library()                 # loads the library, connects
    print(lib.check_version())
    lib.register_device("card0", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[0x300])
    with lib.open_device("card0") as dev:
        dev.memory[0:5] = b"hello"           # the card's memory window itself
        print(dev.read(0, 5), dev.read_port(0x300, 1))
        dev.wait_for_value(0x40, b"\x01", timeout=0.5)   # seconds, or a timedelta
    lib.discard_device("card0")

Library() finds libkavrimod as load_library says, and raises
LibraryNotFoundError (an OSError) saying where it looked when it finds none.
The library connects to its driver once, when the process loads it: point
$KAVRIMOD_DEVICE_DIR at the simulator (or run under `kavrimod-sim run --`)
before the first Library().

Errors:
  KavrimodError      a call of the library that did not return 0: its status
                     (a Status member), name, text and the export that failed;
                     the message says what to do when the driver cannot be
                     reached (Status.DRIVER_NOT_FOUND, GENERAL_ERROR).
  WaitTimeoutError   a wait that timed out: a KavrimodError (Status.TIMEOUT)
                     and a built-in TimeoutError.
  DeviceClosedError  any use of a closed Device (a ValueError).
  ValueError         arguments refused before any call: offsets outside the
                     window, a port value too wide for its width, port 0.
All of them survive pickling.

Waits (Device.wait_for_value, wait_for_change) take `timeout` in seconds (a
float or a datetime.timedelta) or `timeout_ms` in milliseconds, none by
default, and react to Ctrl-C within WAIT_SLICE_MS milliseconds.

For tests, kavrimod.testing has a private simulator, card models in Python,
and a pytest fixture, kavrimod_simulator: one simulator per test process,
reset to a fresh state before each test that uses it.
"""

from ._client import INFINITE, LIBRARY_VERSION, SNAPSHOT_SIZE, WAIT_SLICE_MS, Device, DeviceInfo, Library
from ._loader import LIBRARY_VARIABLE, SONAME, LibraryNotFoundError, load_library
from ._status import DeviceClosedError, KavrimodError, Status, WaitTimeoutError, status_of

# The package's version: the project's.
__version__ = "1.0.0"

__all__ = [
    "INFINITE",
    "LIBRARY_VARIABLE",
    "LIBRARY_VERSION",
    "SNAPSHOT_SIZE",
    "SONAME",
    "WAIT_SLICE_MS",
    "Device",
    "DeviceClosedError",
    "DeviceInfo",
    "KavrimodError",
    "Library",
    "LibraryNotFoundError",
    "Status",
    "WaitTimeoutError",
    "__version__",
    "load_library",
    "status_of",
]
