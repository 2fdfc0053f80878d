# SPDX-License-Identifier: MIT
"""Fixtures of the package's tests.

The tests that use the library in this process get the plugin's
kavrimod_simulator: one simulator for the process, reset before each test.
Run with the library to load named (`kavrimod-sim run` gives the programs
that tests start a simulator of their own):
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

from kavrimod.testing import Simulator

# From the source tree, where the package's entry point is not installed.
pytest_plugins = ["kavrimod.pytest_plugin"]


@pytest.fixture(scope="session", autouse=True)
def simulator_before_the_library(kavrimod_process_simulator: Simulator) -> None:
    """The process's simulator runs before any test loads the library (the
    loader's tests load it too)."""


@pytest.fixture
def lib(kavrimod_simulator: Simulator) -> Iterator[kavrimod.Library]:
    """The library, attached to the process's simulator in a fresh state."""
    with kavrimod.Library() as library:
        yield library


def build_fact(name: str) -> str:
    """A fact of the build that CTest passes in the environment."""
    value = os.environ.get(name)
    if value is None:
        pytest.fail(f"${name} is not set: run the tests through CTest, or set it as CTest does")
    return value
