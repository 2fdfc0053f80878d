# SPDX-License-Identifier: MIT
"""The pytest plugin: a test file with no set-up of its own runs its tests in
one process, each against a fresh simulator state; the package declares the
plugin for pytest to find once installed."""

from __future__ import annotations

import os
import subprocess
import sys
import tomllib
from pathlib import Path

import kavrimod

PACKAGE_ROOT = Path(kavrimod.__file__).resolve().parents[1]

# Each test leaves behind what the next would trip over if the simulator
# were not reset: a device of the same name (open), a planted failure, a
# trace level, a card model's subscription.
TESTS = '''
import os
import kavrimod
from kavrimod.testing import CardModel

PIDS = set()


def leave_a_mess(kavrimod_simulator):
    PIDS.add(os.getpid())
    lib = kavrimod.Library()
    assert lib.devices() == [], "a fresh simulator has no devices"
    assert lib.trace_level == 0
    lib.register_device("card0", phys_addr=0xD0000, mem_size=4096, ports=[0x300])
    dev = lib.open_device("card0")
    assert dev.read(0, 5) == bytes(5), "a fresh window, not the one an earlier test wrote"
    dev.write(0, b"dirty")
    lib.trace_level = 2
    model = CardModel("card0")
    model.on_port_read(lambda port, width: 0x5A)
    model.start()
    assert dev.read_port(0x300) == 0x5A
    done = kavrimod_simulator.ctl("fail", "open_device", "--status", "GENERAL_ERROR")
    assert done.returncode == 0, done.stderr


def test_first(kavrimod_simulator):
    leave_a_mess(kavrimod_simulator)


def test_second(kavrimod_simulator):
    leave_a_mess(kavrimod_simulator)


def test_third(kavrimod_simulator):
    leave_a_mess(kavrimod_simulator)


def test_all_in_one_process():
    assert len(PIDS) == 1
'''


def run_pytest(directory: Path, *options: str) -> subprocess.CompletedProcess:
    environment = {key: value for key, value in os.environ.items() if key != "KAVRIMOD_DEVICE_DIR"}
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), environment.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *options, str(directory)],
        cwd=directory,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_a_test_file_without_set_up_gets_a_fresh_simulator_per_test_in_one_process(tmp_path: Path) -> None:
    (tmp_path / "test_fresh.py").write_text(TESTS)
    done = run_pytest(tmp_path, "-p", "kavrimod.pytest_plugin")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "4 passed" in done.stdout


def test_a_library_loaded_before_the_fixture_is_named_as_the_fault(tmp_path: Path) -> None:
    (tmp_path / "test_early.py").write_text(
        "import kavrimod\nLIB = kavrimod.Library()\n\ndef test_late(kavrimod_simulator):\n    pass\n"
    )
    done = run_pytest(tmp_path, "-p", "kavrimod.pytest_plugin")
    assert done.returncode != 0
    assert "loaded libkavrimod" in done.stdout and "before the fixture started its simulator" in done.stdout


def test_the_package_declares_the_plugin_for_pytest_to_find_once_installed() -> None:
    project = tomllib.loads((PACKAGE_ROOT / "pyproject.toml").read_text())
    [(name, target)] = project["project"]["entry-points"]["pytest11"].items()
    assert target == "kavrimod.pytest_plugin" == name
