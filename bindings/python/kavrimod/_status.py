# SPDX-License-Identifier: MIT
"""The library's status codes, their names and texts, and the package's exceptions."""

from __future__ import annotations

import enum
from typing import Union


class Status(enum.IntEnum):
    """A status code of the library, named as in kavrimod.h (KAVRI_STATUS_...).

    Each member carries the library's text of it: ``Status.UNKNOWN_DEVICE.text``
    is ``"Unknown device"``. The rows mirror the header's KAVRI_STATUS_TABLE;
    a test holds them to it and to the library's texts.
    """

    text: str

    def __new__(cls, code: int, text: str) -> Status:
        member = int.__new__(cls, code)
        member._value_ = code
        member.text = text
        return member

    SUCCESS = (0, "")
    INTERNAL_ERROR = (1, "Internal error")
    GENERAL_ERROR = (2, "General error")
    TIMEOUT = (3, "Timeout")
    IO_PENDING = (4, "I/O is pending")
    IO_CANCELLED = (5, "I/O cancelled")
    ILLEGAL_CALL = (6, "Illegal call")
    NOT_SUPPORTED = (7, "Not supported")
    VERSION_ERROR = (8, "Version error")
    DRIVER_VERSION_ERROR = (9, "Driver version error")
    DRIVER_NOT_FOUND = (10, "Driver not found")
    NOT_ENOUGH_MEMORY = (11, "Not enough memory")
    TOO_MANY_DEVICES = (12, "Too many devices")
    UNKNOWN_DEVICE = (13, "Unknown device")
    DEVICE_ALREADY_EXISTS = (14, "Device already exists")
    DEVICE_ACCESS_ERROR = (15, "Device access error")
    RESOURCE_ALREADY_REGISTERED = (16, "Resource already registered")
    RESOURCE_CONFLICT = (17, "Resource conflict")
    RESOURCE_ACCESS_ERROR = (18, "Resource access error")
    PHYSICAL_MEMORY_OVERRUN = (19, "Physical memory overrun")
    TOO_MANY_PORTS = (20, "Too many ports")
    UNKNOWN_RESOURCE = (21, "Unknown resource")


def status_of(code: int) -> Union[Status, int]:
    """The Status member of a code, or the code itself when a driver answered
    with one outside 0 to 21."""
    try:
        return Status(code)
    except ValueError:
        return code


# What to do when the library cannot reach its driver, by the status that says so.
_DRIVER_HINTS = {
    Status.DRIVER_NOT_FOUND: (
        "the library looks for its driver once, when the process loads it, and found none then: start the"
        " simulator (kavrimod-sim serve) before the program, with $KAVRIMOD_DEVICE_DIR naming its directory,"
        " or run the program under `kavrimod-sim run --`; a simulator started later is not seen by this process"
    ),
    Status.GENERAL_ERROR: (
        "if the simulator was stopped or restarted after this process loaded the library, the library has lost"
        " its driver for good: start the process again (in tests: one simulator per process, reset between"
        " tests, as the kavrimod_simulator fixture does)"
    ),
}


class KavrimodError(Exception):
    """A call of the library that did not return 0.

    ``status`` is a Status (or a plain int for a driver's code outside the
    table), ``name`` its name in the table (None outside it), ``text`` the
    library's text and ``operation`` the export that failed. The message
    adds what to do when the status says that the driver cannot be reached
    (10, "Driver not found", and 2, "General error", after a restart). Errors
    survive pickling, so they cross process boundaries (multiprocessing,
    pytest-xdist) whole.
    """

    def __init__(self, operation: str, status: int, text: str) -> None:
        self.operation = operation
        self.status = status_of(status)
        self.name = self.status.name if isinstance(self.status, Status) else None
        self.text = text
        label = f"{self.name}, status {int(status)}" if self.name else f"status {int(status)}"
        message = f"{operation}: {text} ({label})"
        hint = _DRIVER_HINTS.get(int(status))
        super().__init__(f"{message}; {hint}" if hint else message)

    def __reduce__(self) -> tuple:
        return (type(self), (self.operation, int(self.status), self.text))


class WaitTimeoutError(KavrimodError, TimeoutError):
    """A wait whose time-out passed before its condition held (Status.TIMEOUT).

    It is a KavrimodError and also a built-in TimeoutError, so either catches it.
    """


class DeviceClosedError(ValueError):
    """A use of a Device after close(): the device's handle and memory window are gone.

    A ValueError, as for I/O on a closed file.
    """

    def __init__(self, name: str, what: str) -> None:
        self.device = name
        self.what = what
        super().__init__(f"device {name} is closed: {what}")

    def __reduce__(self) -> tuple:
        return (type(self), (self.device, self.what))


def error_of(operation: str, status: int, text: str) -> KavrimodError:
    """The exception for a failed call: a WaitTimeoutError for Status.TIMEOUT, else a KavrimodError."""
    kind = WaitTimeoutError if status == Status.TIMEOUT else KavrimodError
    return kind(operation, status, text)
