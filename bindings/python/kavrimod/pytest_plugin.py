# SPDX-License-Identifier: MIT
"""The package's pytest plugin: the kavrimod_simulator fixture.

Installed with the package (entry point pytest11), so a test file needs no
set-up of its own; from a source tree, enable it with
`-p kavrimod.pytest_plugin` or `pytest_plugins = ["kavrimod.pytest_plugin"]`
in a conftest.py.

The library looks for its driver once, when the process loads it, so the
plugin starts one simulator for the whole test process, before the process
loads the library, and points $KAVRIMOD_DEVICE_DIR at it; each test that asks
for kavrimod_simulator gets it reset to a fresh state. Make no
kavrimod.Library() before the first such test (not at the import of a test
module or conftest.py): the library would be attached to another driver,
and the fixture says so.
"""

from __future__ import annotations

import os
from typing import Iterator

import pytest

from ._client import close_devices
from ._loader import device_dir_at_load
from ._status import KavrimodError
from .testing import Simulator, SimulatorError, simulator


@pytest.fixture(scope="session")
def kavrimod_process_simulator() -> Iterator[Simulator]:
    """The test process's one simulator, as it is: started at its first use,
    with $KAVRIMOD_DEVICE_DIR naming it until the session ends. Prefer
    kavrimod_simulator, which resets it for the test."""
    loaded = device_dir_at_load()
    if loaded is not None:
        where = f"KAVRIMOD_DEVICE_DIR={loaded[0]}" if loaded[0] else "KAVRIMOD_DEVICE_DIR unset"
        raise SimulatorError(
            f"kavrimod_simulator: this process loaded libkavrimod ({where}) before the fixture started its"
            " simulator, and the library stays attached to the driver it found then. Make no kavrimod.Library()"
            " before the first test that uses kavrimod_simulator (none at the import of a test module or"
            " conftest.py), or run such tests in a process of their own."
        )
    previous = os.environ.get("KAVRIMOD_DEVICE_DIR")
    with simulator() as bench:
        os.environ["KAVRIMOD_DEVICE_DIR"] = bench.device_dir
        try:
            yield bench
        finally:
            if previous is None:
                os.environ.pop("KAVRIMOD_DEVICE_DIR", None)
            else:
                os.environ["KAVRIMOD_DEVICE_DIR"] = previous


@pytest.fixture
def kavrimod_simulator(kavrimod_process_simulator: Simulator) -> Simulator:
    """The test process's simulator, reset to the state it started in: no
    devices, openings, planted failures or delays, card rules or models,
    an empty trace at its starting level, no record. Devices the package
    still has open from earlier tests are closed first. kavrimod.Library()
    in the test is attached to it; programs the test starts reach it through
    its `env` (or `run`). Do not stop it: the tests after share it."""
    try:
        close_devices()
    except (BufferError, KavrimodError):  # the reset ends what could not be closed
        pass
    kavrimod_process_simulator.reset()
    return kavrimod_process_simulator
