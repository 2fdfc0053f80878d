# SPDX-License-Identifier: MIT
"""kavri top and kavri monitor as a person uses them: each runs in a tmux
pane of its own (a private tmux server), keys go in with send-keys and the
screen comes back with capture-pane, against a simulator that serves several
client processes: two that hold a device each (a wait on card memory) and
short-lived ones that reach the ports.

    python3 -m pytest tests/views/views_test.py   # with KAVRI_SIM and KAVRI_TOOL set
"""

from __future__ import annotations

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import IO, Callable, Iterator, List

import pytest

SIM = os.environ.get("KAVRI_SIM", "kavrimod-sim")
KAVRI = os.environ.get("KAVRI_TOOL", "kavri")
FIXTURE = Path(__file__).resolve().parents[2] / "sim" / "fixtures" / "two_cards.toml"


def time_scale() -> int:
    """KAVRI_TEST_TIME_SCALE as tests/support/time_scale.h reads it: a whole
    positive number, else 1."""
    text = os.environ.get("KAVRI_TEST_TIME_SCALE", "")
    return int(text) if text.isdigit() and int(text) > 0 else 1


SCALE = time_scale()


def eventually(what: str, check: Callable[[], str], limit: float = 10.0) -> str:
    """Polls check() until it returns a text, within the scaled time limit."""
    deadline = time.monotonic() + limit * SCALE
    last = ""
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.05)
    pytest.fail(f"{what} did not show in time")
    return last


class LineReader:
    """Reads the lines of `stream` as they come, on a thread of its own, to
    the end: a wait for one line then has a time limit, and the writer never
    blocks on a full pipe."""

    def __init__(self, stream: IO[str]) -> None:
        self.lines: "queue.Queue[str]" = queue.Queue()
        self.seen: List[str] = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream: IO[str]) -> None:
        for line in stream:
            self.lines.put(line)
        self.lines.put("")  # the end

    def wait_for(self, prefix: str, limit: float) -> str:
        """The first line to come that starts with `prefix`, read within the
        scaled time limit; "" when the stream ends or the time runs out."""
        deadline = time.monotonic() + limit * SCALE
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return ""
            if not line:
                return ""
            self.seen.append(line)
            if line.startswith(prefix):
                return line


class TestBench:
    """A simulator with its clients, and a tmux server for the views."""

    __test__ = False  # a helper, not a class of tests

    def __init__(self, root: Path) -> None:
        self.dir = root / "dev"
        self.dir.mkdir()
        self.env = {**os.environ, "KAVRIMOD_DEVICE_DIR": str(self.dir), "TERM": "xterm"}
        self.sim = subprocess.Popen(
            [SIM, "serve", "--device-dir", str(self.dir), "--devices", str(FIXTURE), "--trace-level", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=self.env)
        assert self.sim.stdout is not None
        self.sim_output = LineReader(self.sim.stdout)
        assert self.sim_output.wait_for("kavrimod-sim", 30.0), \
            f"the simulator did not start: {''.join(self.sim_output.seen)!r}"
        self.tmux_socket = str(root / "tmux.sock")
        self.holders: List[subprocess.Popen] = []
        self.kavri("register", "disk0", "--phys", "0xD0000", "--size", "4096", "--port", "0x300")
        for device in ("net0", "disk0"):
            self.holders.append(subprocess.Popen(
                [KAVRI, "wait", device, "0x10", "0xAA", "--timeout", str(int(60000 * SCALE))],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env))
        eventually("the holders' openings", lambda: "ok" if self.open_devices() == 2 else "")

    def open_devices(self) -> int:
        done = subprocess.run([SIM, "ctl", "--device-dir", str(self.dir), "state"], capture_output=True, text=True)
        if done.returncode != 0:
            return 0
        return sum(1 for device in json.loads(done.stdout)["devices"] if device["open"] == "open")

    def kavri(self, *args: str) -> str:
        done = subprocess.run([KAVRI, *args], capture_output=True, text=True, env=self.env, timeout=60 * SCALE)
        assert done.returncode == 0, done
        return done.stdout

    def tmux(self, *args: str) -> str:
        done = subprocess.run(["tmux", "-S", self.tmux_socket, *args], capture_output=True, text=True, env=self.env)
        assert done.returncode == 0, done
        return done.stdout

    def pane(self, name: str, command: str, width: int = 160, height: int = 40) -> None:
        """Runs `command` in a new window of its own; what it ended with shows
        as EXIT=N. The shell around it lets a Ctrl-C go to the command alone."""
        shell = f"trap '' INT; {command}; echo EXIT=$?; sleep 600"
        self.tmux("new-session", "-d", "-s", name, "-x", str(width), "-y", str(height),
                  "env", f"KAVRIMOD_DEVICE_DIR={self.dir}", "sh", "-c", shell)

    def screen(self, name: str) -> str:
        return self.tmux("capture-pane", "-p", "-t", name)

    def shows(self, name: str, text: str) -> str:
        return self.shows_when(f"{text!r} in {name}", name, lambda screen: text in screen)

    def shows_when(self, what: str, name: str, check: Callable[[str], bool]) -> str:
        """The screen of `name` once check() holds for it."""

        def screen_if() -> str:
            screen = self.screen(name)
            return screen if check(screen) else ""

        return eventually(what, screen_if)

    def close(self) -> None:
        subprocess.run(["tmux", "-S", self.tmux_socket, "kill-server"], capture_output=True)
        for holder in self.holders:
            holder.kill()
            holder.wait()
        self.sim.terminate()
        self.sim.wait(timeout=30)


@pytest.fixture
def bench() -> Iterator[TestBench]:
    if shutil.which("tmux") is None:
        pytest.fail("tmux is not installed (scripts/install-deps.sh installs it)")
    root = Path(tempfile.mkdtemp(prefix="kavri-views-"))
    made = TestBench(root)
    try:
        yield made
    finally:
        made.close()
        shutil.rmtree(root, ignore_errors=True)


def row_of(screen: str, device: str) -> str:
    return next((line for line in screen.splitlines() if line.startswith(device + " ")), "")


def test_top_shows_holders_and_rates_and_answers_its_keys(bench: TestBench) -> None:
    bench.pane("top", f"{KAVRI} top --interval 100")
    screen = bench.shows("top", "DEVICE")
    for holder, device in zip(bench.holders, ("net0", "disk0")):
        row = row_of(screen, device)
        assert f" {holder.pid} " in row and "kavri wait" in row, screen
    assert row_of(screen, "timer").split()[1] == "closed", screen
    # Port writes by short-lived clients: the timer's port value, and the counts.
    for value in range(5):
        bench.kavri("outport", "timer", "0x40", str(value))
    screen = bench.shows_when("the timer's port value and requests", "top",
                              lambda s: "40=04" in row_of(s, "timer") and "write_port" in s)
    assert int(row_of(screen, "write_port").split()[4]) >= 1, screen
    bench.tmux("send-keys", "-t", "top", "s")
    bench.shows("top", "sort: rate")
    bench.tmux("send-keys", "-t", "top", "d")
    screen = bench.shows("top", "filter: device net0")
    assert row_of(screen, "net0") and not row_of(screen, "disk0") and not row_of(screen, "timer"), screen
    bench.tmux("send-keys", "-t", "top", "c", "f")
    screen = bench.shows("top", "filter: pid")
    shown = [device for device in ("net0", "disk0", "timer") if row_of(screen, device)]
    assert len(shown) == 1, screen
    bench.tmux("send-keys", "-t", "top", "c", "p")
    bench.shows("top", "[paused]")
    bench.tmux("resize-window", "-t", "top", "-x", "60", "-y", "15")
    screen = bench.shows_when("the narrow screen", "top",
                              lambda s: "DEVICE" in s and max(len(line) for line in s.splitlines()) <= 60)
    assert "q quit" in screen
    bench.tmux("send-keys", "-t", "top", "q")
    bench.shows("top", "EXIT=0")


def test_top_on_a_pipe_prints_one_snapshot_and_json_one_object(bench: TestBench) -> None:
    text = bench.kavri("top", "--interval", "50")
    assert text.startswith("kavri top: devices 3,"), text
    assert str(bench.holders[0].pid) in row_of(text, "net0"), text
    document = json.loads(bench.kavri("top", "--json", "--interval", "50"))
    assert {device["name"] for device in document["state"]["devices"]} == {"net0", "timer", "disk0"}
    assert "requests" in document["rates"]
    filtered = json.loads(bench.kavri("top", "--json", "--interval", "50", "--device", "net0"))
    assert [device["name"] for device in filtered["state"]["devices"]] == ["net0"]
    assert [process["pid"] for process in filtered["state"]["processes"]] == [bench.holders[0].pid]


def test_monitor_streams_each_clients_events_and_ends_on_ctrl_c(bench: TestBench) -> None:
    bench.pane("all", f"{KAVRI} monitor timer")
    bench.pane("kinds", f"{KAVRI} monitor --kind port-write --json")
    bench.pane("count", f"{KAVRI} monitor --count 2 --kind open")
    time.sleep(0.2 * SCALE)  # the monitors subscribe
    bench.kavri("outport", "timer", "0x41", "0x7e")
    bench.kavri("inport", "timer", "0x41")
    screen = bench.shows("all", "port-read")
    lines = [line for line in screen.splitlines() if " timer " in line]
    kinds = [line.split()[1] for line in lines]
    assert kinds[:6] == ["open", "port-write", "close", "open", "port-read", "close"], screen
    assert "port=0x41" in lines[1] and "value=0x7e" in lines[1], screen
    assert "value=0x7e" in lines[4], screen
    assert len({line.split("pid=")[1].split()[0] for line in lines}) == 2, "two client processes"
    event = json.loads(bench.shows("kinds", '"event":"port-write"').splitlines()[0])
    assert event["device"] == "timer" and event["value"] == 0x7E
    bench.shows("count", "EXIT=0")
    bench.tmux("send-keys", "-t", "all", "C-c")
    bench.shows("all", "EXIT=0")


def test_a_wait_for_a_line_reads_past_other_lines_and_pieces_and_ends_on_silence() -> None:
    read_end, write_end = os.pipe()
    with os.fdopen(read_end) as stream, os.fdopen(write_end, "w") as writer:
        reader = LineReader(stream)
        writer.write("kavrimod-sim: a warning first\nthe greeting in ")
        writer.flush()
        later = threading.Thread(target=lambda: (writer.write("two pieces\nkavrimod-sim 1.0\n"), writer.flush()))
        later.start()
        assert reader.wait_for("kavrimod-sim 1", 30.0) == "kavrimod-sim 1.0\n", reader.seen
        later.join()
        assert reader.wait_for("never written", 0.1) == "", "a silent open pipe ends the wait at its time limit"
