# SPDX-License-Identifier: MIT
"""Python package of the Kavrimod client library (libkavrimod), via ctypes.

    import kavrimod
    lib = kavrimod.Library()                 # loads the library, connects
    print(lib.check_version())
    lib.register_device("card0", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[0x300])
    with lib.open_device("card0") as dev:
        dev.memory[0:5] = b"hello"           # the card's memory window itself
        print(dev.read(0, 5), dev.read_port(0x300, 1))
    lib.discard_device("card0")

Every failing call raises KavrimodError, which carries the status (a Status
member), its name and the library's text. Library() finds libkavrimod as
load_library says, and raises LibraryNotFoundError (an OSError) saying where
it looked when it finds none.
"""

from ._client import INFINITE, LIBRARY_VERSION, SNAPSHOT_SIZE, Device, DeviceInfo, Library
from ._loader import LIBRARY_VARIABLE, SONAME, LibraryNotFoundError, load_library
from ._status import KavrimodError, Status, status_of

__version__ = "1.0.0"

__all__ = [
    "INFINITE",
    "LIBRARY_VARIABLE",
    "LIBRARY_VERSION",
    "SNAPSHOT_SIZE",
    "SONAME",
    "Device",
    "DeviceInfo",
    "KavrimodError",
    "Library",
    "LibraryNotFoundError",
    "Status",
    "__version__",
    "load_library",
    "status_of",
]
