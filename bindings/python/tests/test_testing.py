# SPDX-License-Identifier: MIT
"""kavrimod.testing.simulator(): a private simulator that clients run
against, with its request log and records, torn down at the end."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest

from kavrimod.testing import Simulator, SimulatorError, simulator

# A client in Python: registers a device, writes a port, reads it back, and
# opens a device that is not there.
CLIENT = """
import kavrimod
lib = kavrimod.Library()
lib.register_device("net0", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[0x300])
with lib.open_device("net0") as dev:
    dev.write_port(0x300, 0x5A, 1)
    print(dev.read_port(0x300, 1))
try:
    lib.open_device("nosuch")
except kavrimod.KavrimodError as error:
    print(error.status.name)
"""


@pytest.fixture
def sim(tmp_path: Path) -> Iterator[Simulator]:
    with simulator(options=["-v", "--record", str(tmp_path / "run.jsonl")]) as bench:
        yield bench


def test_a_client_runs_against_the_private_simulator_whose_log_and_record_show_its_requests(
    sim: Simulator, tmp_path: Path
) -> None:
    done = sim.run([sys.executable, "-c", CLIENT])
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["90", "UNKNOWN_DEVICE"]
    assert 'open device "nosuch"' in sim.errors()
    assert "-> 13 (Unknown device)" in sim.errors()
    assert sim.stop() == 0
    lines = [json.loads(line) for line in (tmp_path / "run.jsonl").read_text().splitlines()]
    shown = {"register_device", "open_device", "write_port", "read_port", "close_device"}
    requests = [(line["request"], line["status"]) for line in lines[1:] if line["request"] in shown]
    assert requests == [
        ("register_device", 0),
        ("open_device", 0),
        ("write_port", 0),
        ("read_port", 0),
        ("close_device", 0),
        ("open_device", 13),
    ]
    replay = subprocess.run([sim.program, "replay", str(tmp_path / "run.jsonl")], capture_output=True, text=True)
    assert replay.returncode == 0, replay.stdout + replay.stderr
    assert "no difference" in replay.stdout


def test_the_simulator_and_its_directory_are_gone_after_the_block() -> None:
    with simulator() as bench:
        assert Path(bench.device_dir, "kavrimod").exists()
        base = bench.base
    assert not base.exists()


def test_a_simulator_that_cannot_start_says_why(tmp_path: Path) -> None:
    with pytest.raises(SimulatorError, match="kavrimod-sim did not start"):
        with simulator(options=["--max-window-size", "0"]):
            pass


def test_ctl_reaches_the_simulator_through_its_control_channel(sim: Simulator) -> None:
    done = sim.ctl("state")
    assert done.returncode == 0, done.stderr
    assert "devices" in json.loads(done.stdout)


def test_the_kavrimod_sim_environment_variable_names_the_program(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KAVRIMOD_SIM", os.path.join(os.sep, "nonexistent", "kavrimod-sim"))
    with pytest.raises(FileNotFoundError):
        with simulator():
            pass
