# SPDX-License-Identifier: MIT
"""Fixtures of the package's tests.

Run under a private simulator, with the library to load named:
    KAVRIMOD_LIBRARY=build/dev/platform/libkavrimod.so PYTHONPATH=bindings/python \\
        kavrimod-sim run -- python3 -m pytest bindings/python/tests
CTest runs them so (the python_package_test), and passes the facts of the
build the tests compare with: KAVRIMOD_HEADER, KAVRIMOD_PROJECT_VERSION,
KAVRIMOD_SONAME.
"""

from __future__ import annotations

import os
from typing import Iterator

import pytest

import kavrimod

_LIBRARY = kavrimod.Library()


@pytest.fixture
def lib() -> Iterator[kavrimod.Library]:
    """The library, with the driver's table emptied of what a test left."""
    yield _LIBRARY
    for device in _LIBRARY.devices():
        if not device.open:
            _LIBRARY.discard_device(device.name)


def build_fact(name: str) -> str:
    """A fact of the build that CTest passes in the environment."""
    value = os.environ.get(name)
    if value is None:
        pytest.fail(f"${name} is not set: run the tests through CTest, or set it as CTest does")
    return value
