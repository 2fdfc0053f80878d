"""Test benches for clients of Kavrimod: a private driver simulator.

    from kavrimod.testing import simulator

    def test_client():
        with simulator(options=["--record", "run.jsonl", "-v"]) as sim:
            done = sim.run(["./my-client"])          # runs against this simulator
            assert done.returncode == 0
            assert "refused" not in sim.errors()     # the request log (-v)

As a pytest fixture:

    @pytest.fixture
    def sim():
        with simulator() as bench:
            yield bench

simulator() starts `kavrimod-sim serve` in a fresh directory of its own, and
stops it and removes the directory when the block ends. The library is
connected to one simulator for the life of a process, so the clients under
test are programs that `run` starts (with KAVRIMOD_DEVICE_DIR naming the
simulator's directory); `env` gives that environment for any other way of
starting them. `ctl` reaches the simulator's control channel.

The simulator program is $KAVRIMOD_SIM when set, else `kavrimod-sim` on PATH.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator, Sequence

SIMULATOR_VARIABLE = "KAVRIMOD_SIM"

__all__ = ["SIMULATOR_VARIABLE", "Simulator", "SimulatorError", "find_simulator", "simulator"]


class SimulatorError(RuntimeError):
    """The simulator could not be found, started or stopped."""


def find_simulator() -> str:
    """The kavrimod-sim program to run: $KAVRIMOD_SIM, else the one on PATH."""
    named = os.environ.get(SIMULATOR_VARIABLE)
    if named:
        return named
    found = shutil.which("kavrimod-sim")
    if found is None:
        raise SimulatorError(f"kavrimod-sim is not on PATH and ${SIMULATOR_VARIABLE} is not set")
    return found


class Simulator:
    """A running private simulator; made by simulator()."""

    def __init__(self, program: str, base: Path, process: subprocess.Popen[bytes]) -> None:
        self.program = program
        self.base = base
        self.device_dir = str(base / "dev")
        self._process = process

    @property
    def env(self) -> dict[str, str]:
        """This process's environment with KAVRIMOD_DEVICE_DIR naming the simulator."""
        return {**os.environ, "KAVRIMOD_DEVICE_DIR": self.device_dir}

    def run(self, args: Sequence[str], *, timeout: float = 60, **kwargs: object) -> subprocess.CompletedProcess[str]:
        """Runs a client program against this simulator; its output is captured as text."""
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=timeout, **kwargs)  # type: ignore[call-overload]

    def ctl(self, *args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
        """`kavrimod-sim ctl --device-dir DIR ARGS...`."""
        command = [self.program, "ctl", "--device-dir", self.device_dir, *args]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout)

    def has_ctl(self) -> bool:
        """Whether this kavrimod-sim has the control command (its help lists it)."""
        done = subprocess.run([self.program, "--help"], capture_output=True, text=True, timeout=60)
        return done.returncode == 0 and "\n  ctl " in done.stdout

    def errors(self) -> str:
        """What the simulator has written to its standard error (its request log among it)."""
        return (self.base / "stderr").read_text(errors="replace")

    def stop(self, timeout: float = 20) -> int:
        """Stops the simulator (SIGTERM) and returns its exit status; safe to call twice."""
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
                raise SimulatorError(f"kavrimod-sim in {self.device_dir} did not stop within {timeout} s") from None
        return self._process.returncode


@contextlib.contextmanager
def simulator(
    devices: str | os.PathLike[str] | None = None,
    options: Sequence[str] = (),
    program: str | None = None,
    start_timeout: float = 20,
) -> Iterator[Simulator]:
    """A private simulator for the block: `kavrimod-sim serve` with `options`
    (and `--devices DEVICES` when given) in a fresh directory, stopped and
    removed at the end. Raises SimulatorError when it does not start."""
    program = program or find_simulator()
    base = Path(tempfile.mkdtemp(prefix="kavrimod-sim-"))
    command = [program, "serve", "--device-dir", str(base / "dev")]
    if devices is not None:
        command += ["--devices", os.fspath(devices)]
    command += list(options)
    process = None
    try:
        with open(base / "stdout", "wb") as out, open(base / "stderr", "wb") as err:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        bench = Simulator(program, base, process)
        deadline = time.monotonic() + start_timeout
        while "serving in" not in (base / "stdout").read_text(errors="replace"):
            if process.poll() is not None:
                raise SimulatorError(f"kavrimod-sim did not start: {bench.errors().strip()}")
            if time.monotonic() > deadline:
                raise SimulatorError(f"kavrimod-sim did not start serving within {start_timeout} s")
            time.sleep(0.005)
        yield bench
    finally:
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(base, ignore_errors=True)
