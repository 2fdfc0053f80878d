# SPDX-License-Identifier: MIT
"""Test benches for clients of Kavrimod: a private driver simulator, and card
models that answer for a card through a simulator's control channel.

    from kavrimod.testing import simulator

    def test_client():
        with simulator(options=["--record", "run.jsonl", "-v"]) as sim:
            done = sim.run(["./my-client"])          # runs against this simulator
            assert done.returncode == 0
            assert "refused" not in sim.errors()     # the request log (-v)

As a pytest fixture, with clients run as programs:

    @pytest.fixture
    def sim():
        with simulator() as bench:
            yield bench

For tests that use the library in the test process itself, the package's
pytest plugin (installed with it; `-p kavrimod.pytest_plugin` from a source
tree) has the fixture kavrimod_simulator: one simulator per test process,
started before the process loads the library, and reset to a fresh state
before each test that uses it (devices, openings, planted failures and
delays, card rules and models, the trace, records):

    def test_register(kavrimod_simulator):
        lib = kavrimod.Library()              # attached to that simulator
        lib.register_device("card0", phys_addr=0xD0000, mem_size=4096)

simulator() starts `kavrimod-sim serve` in a fresh directory of its own, and
stops it and removes the directory when the block ends. The library is
connected to one simulator for the life of a process, so the clients under
test are programs that `run` starts (with KAVRIMOD_DEVICE_DIR naming the
simulator's directory); `env` gives that environment for any other way of
starting them. `ctl` reaches the simulator's control channel.

The simulator program is $KAVRIMOD_SIM when set, else `kavrimod-sim` on PATH.
reset() brings a running simulator back to the state it started in.

CardModel is a card's firmware written in Python: it connects to a running
simulator's control endpoint (kavrimod.ctl in the device directory), takes
the events it asks for of one device, and answers as the card would:

    from kavrimod.testing import CardModel

    card = CardModel("cmd0")                  # $KAVRIMOD_DEVICE_DIR's simulator

    @card.on_port_write
    def command(port, width, value):
        if port == 0x300 and value == 1:
            argument = card.read_value(0x00, 4)
            card.write_value(0x04, 2 * argument, 4)
            card.write_value(0x40, 1, 4)      # status word: done

    with card:                                # subscribes; handlers run on its thread
        run_the_client()

A handler that raises does not stop the model: the exception is kept in
`card.errors`, and stop() (the end of the `with` block) raises
CardModelError from the first one, so the test that uses the model fails.

Handlers run on the model's own thread, one at a time, in the order the
simulator saw the accesses: a client's writes to watched memory come before
the port write that follows them. Memory writes are seen by comparison of the
watched ranges (at every request and every few milliseconds), so writes that
come between two looks are reported as one, and a value written and written
back between two looks is not reported at all.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

SIMULATOR_VARIABLE = "KAVRIMOD_SIM"

__all__ = [
    "CardModel",
    "CardModelError",
    "ControlConnection",
    "ControlError",
    "SIMULATOR_VARIABLE",
    "Simulator",
    "SimulatorError",
    "find_simulator",
    "simulator",
]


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

    def errors(self) -> str:
        """What the simulator has written to its standard error (its request log among it)."""
        return (self.base / "stderr").read_text(errors="replace")

    def reset(self) -> None:
        """Brings the simulator back to the state it started in (the control
        channel's reset): every device discarded (openings of live clients
        end, their handles are unknown from then on), planted failures and
        delays, card rules and card-model subscriptions gone, the trace
        emptied at its starting level, a record under way ended, and the
        devices of its fixture registered again."""
        connection = ControlConnection(self.device_dir)
        try:
            connection.call("reset")
        finally:
            connection.close()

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


CONTROL_ENDPOINT = "kavrimod.ctl"

PortWrite = Callable[[int, int, int], None]
PortRead = Callable[[int, int], int]
MemoryWrite = Callable[[int, bytes], None]


class ControlError(RuntimeError):
    """The simulator refused a control request, or cannot be reached; the
    message says why. `error_class` is the refusal's class ("not-found",
    "invalid-request", ...), None when there was no answer."""

    def __init__(self, message: str, error_class: Optional[str] = None) -> None:
        super().__init__(message)
        self.error_class = error_class


class CardModelError(RuntimeError):
    """Handlers of a card model raised; `errors` holds their exceptions, the
    first of them is the cause."""

    def __init__(self, device: str, errors: Sequence[BaseException]) -> None:
        self.device = device
        self.errors = list(errors)
        first = self.errors[0]
        super().__init__(
            f"{len(self.errors)} handler call(s) of the card model of {device} raised; the first:"
            f" {type(first).__name__}: {first}"
        )

    def __reduce__(self) -> tuple:
        return (type(self), (self.device, self.errors))


class ControlConnection:
    """One connection to a simulator's control endpoint: JSON lines each way,
    version 2 of the kavrimod-control protocol (sim/README.md). `greeting` is
    what the simulator greeted with; each request carries an "id" of the
    connection's own, and its answer is the one that echoes it."""

    PROTOCOL = "kavrimod-control"
    VERSION = 2

    def __init__(self, device_dir: Optional[str] = None) -> None:
        if device_dir is None:
            device_dir = os.environ.get("KAVRIMOD_DEVICE_DIR")
            if not device_dir:
                raise ControlError("no device directory given, and $KAVRIMOD_DEVICE_DIR is not set")
        self.path = os.path.join(device_dir, CONTROL_ENDPOINT)
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._socket.connect(self.path)
        except OSError as error:
            self._socket.close()
            raise ControlError(f"no simulator's control endpoint at {self.path}: {error.strerror}") from error
        self._reader = self._socket.makefile("r", encoding="utf-8", errors="replace")
        self._events: List[Dict[str, Any]] = []
        self._next_id = 1
        first = self._read()
        greeting = first.get("greeting") if first is not None else None
        if not isinstance(greeting, dict):
            self.close()
            raise ControlError(f"the control endpoint at {self.path} sent no greeting")
        if greeting.get("protocol") != self.PROTOCOL or greeting.get("version") != self.VERSION:
            self.close()
            raise ControlError(
                f"the control endpoint at {self.path} speaks {greeting.get('protocol')} version "
                f"{greeting.get('version')}, not {self.PROTOCOL} version {self.VERSION}"
            )
        self.greeting: Dict[str, Any] = greeting

    def close(self) -> None:
        """Ends the connection."""
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()

    def _send(self, op: str, fields: Dict[str, Any]) -> int:
        request_id = self._next_id
        self._next_id += 1
        self._socket.sendall((json.dumps({**fields, "op": op, "id": request_id}) + "\n").encode("utf-8"))
        return request_id

    def _read(self) -> Optional[Dict[str, Any]]:
        try:
            line = self._reader.readline()
        except (OSError, ValueError):
            return None
        if not line:
            return None
        try:
            message = json.loads(line)
        except ValueError:
            return {}
        return message if isinstance(message, dict) else {}

    def call(self, op: str, **fields: Any) -> Dict[str, Any]:
        """Sends one request and returns its answer; raises ControlError (with
        the answer's class) when it is refused."""
        request_id = self._send(op, fields)
        while True:
            message = self._read()
            if message is None:
                raise ControlError(f"the simulator ended the control connection at {self.path}")
            if "event" in message:
                self._events.append(message)
            elif message.get("id") == request_id:
                if not message.get("ok"):
                    raise ControlError(message.get("error", "refused"), message.get("class"))
                return message

    def post(self, op: str, **fields: Any) -> None:
        """Sends one request without waiting for its answer, which is dropped."""
        self._send(op, fields)

    def next_event(self) -> Optional[Dict[str, Any]]:
        """The next event, waiting for it; None when the connection ends."""
        while not self._events:
            message = self._read()
            if message is None:
                return None
            if "event" in message:
                self._events.append(message)
        return self._events.pop(0)


class CardModel:
    """A card model for the device `device` of the simulator in `device_dir`
    ($KAVRIMOD_DEVICE_DIR by default). Set the handlers, then start() (or use
    it as a context manager); stop() ends the subscription.

    The exceptions its handlers raised are in `errors`; stop() raises
    CardModelError from the first (when the `with` block itself ends with an
    exception, that one goes on, with a note of the handlers' failure).
    """

    def __init__(self, device: str, device_dir: Optional[str] = None) -> None:
        self.device = device
        self._device_dir = device_dir
        self._port_write: Optional[PortWrite] = None
        self._port_read: Optional[PortRead] = None
        self._watches: List[Tuple[int, int, MemoryWrite]] = []
        self._events: Optional[ControlConnection] = None
        self._requests: Optional[ControlConnection] = None
        self._thread: Optional[threading.Thread] = None
        self.errors: List[BaseException] = []
        self._reported = 0  # how many of errors stop() has raised

    def on_port_write(self, handler: PortWrite) -> PortWrite:
        """handler(port, width, value) for every write to one of the device's ports."""
        self._port_write = handler
        return handler

    def on_port_read(self, handler: PortRead) -> PortRead:
        """handler(port, width) -> value answers every read of the device's ports."""
        self._port_read = handler
        return handler

    def watch_memory(self, offset: int, length: int) -> Callable[[MemoryWrite], MemoryWrite]:
        """Decorator: handler(offset, data) for writes to the range, with the changed bytes."""

        def register(handler: MemoryWrite) -> MemoryWrite:
            self._watches.append((offset, length, handler))
            return handler

        return register

    def start(self) -> "CardModel":
        """Connects to the simulator, subscribes to what the handlers take, and starts the model's thread."""
        self._requests = ControlConnection(self._device_dir)
        self._events = ControlConnection(self._device_dir)
        self._events.call(
            "subscribe",
            device=self.device,
            port_writes=self._port_write is not None,
            port_reads=self._port_read is not None,
            memory=[{"offset": offset, "length": length} for offset, length, _ in self._watches],
        )
        self._thread = threading.Thread(target=self._loop, name=f"card model {self.device}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Ends the subscription and the model's thread; safe to call twice.

        Raises CardModelError when handlers raised (once: the errors stay in
        `errors`)."""
        self._end()
        self._raise_handler_errors()

    def _end(self) -> None:
        if self._events is not None:
            self._events.close()
        if self._thread is not None:
            self._thread.join()
        if self._requests is not None:
            self._requests.close()
        self._events = self._requests = self._thread = None

    def _raise_handler_errors(self) -> None:
        if len(self.errors) > self._reported:
            self._reported = len(self.errors)
            raise CardModelError(self.device, self.errors) from self.errors[0]

    def __enter__(self) -> "CardModel":
        return self.start()

    def __exit__(self, kind: object, error: Optional[BaseException], trace: object) -> None:
        if error is None:
            self.stop()
            return
        self._end()
        try:
            self._raise_handler_errors()
        except CardModelError as failure:
            if hasattr(error, "add_note"):
                error.add_note(f"kavrimod.testing: {failure}")

    def _loop(self) -> None:
        assert self._events is not None
        while True:
            event = self._events.next_event()
            if event is None:
                return
            try:
                self._dispatch(event)
            except Exception as error:  # kept for stop() to raise; the model goes on
                self.errors.append(error)

    def _dispatch(self, event: Dict[str, Any]) -> None:
        kind = event["event"]
        if kind == "port-write" and self._port_write is not None:
            self._port_write(event["port"], event["width"], event["value"])
        elif kind == "port-read" and self._port_read is not None:
            value = self._port_read(event["port"], event["width"])
            assert self._events is not None
            self._events.post("answer", read=event["read"], value=value)
        elif kind == "memory-write":
            data = bytes.fromhex(event["hex"])
            for offset, length, handler in self._watches:
                if offset <= event["offset"] < offset + length:
                    handler(event["offset"], data)

    def _call(self, op: str, **fields: Any) -> Dict[str, Any]:
        if self._requests is None:
            raise ControlError("the card model is not started")
        return self._requests.call(op, device=self.device, **fields)

    def write_memory(self, offset: int, data: bytes) -> None:
        """Writes card memory as the card: the model's own watches do not report it."""
        self._call("poke", offset=offset, hex=bytes(data).hex())

    def write_value(self, offset: int, value: int, width: int = 4) -> None:
        """Writes `value` as `width` little-endian bytes at `offset`, as the card."""
        self.write_memory(offset, value.to_bytes(width, "little"))

    def read_memory(self, offset: int, length: int) -> bytes:
        """`length` bytes of card memory at `offset` (the control channel's peek)."""
        return bytes.fromhex(self._call("peek", offset=offset, length=length)["hex"])

    def read_value(self, offset: int, width: int = 4) -> int:
        """The little-endian value of `width` bytes at `offset`."""
        return int.from_bytes(self.read_memory(offset, width), "little")

    def set_port(self, port: int, value: int, width: int = 1) -> None:
        """Sets what the next read of the ports answers (when no read handler answers)."""
        self._call("port", port=port, value=value, width=width)
