# SPDX-License-Identifier: MIT
"""The package's errors: what they are besides KavrimodError, that they
cross process boundaries whole, and what they say when the library cannot
reach its driver."""

from __future__ import annotations

import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

import kavrimod
from kavrimod.testing import CardModelError, simulator

ERRORS = [
    kavrimod.KavrimodError("KavriOpenDevice", 13, "Unknown device"),
    kavrimod.KavrimodError("KavriOpenDevice", 99, "??? (99)"),
    kavrimod.WaitTimeoutError("KavriWaitForMemValue", 3, "Timeout"),
    kavrimod.DeviceClosedError("card0", "cannot read its memory"),
    CardModelError("card0", [AssertionError("the handler's own check")]),
]


@pytest.mark.parametrize("error", ERRORS, ids=[type(error).__name__ for error in ERRORS])
def test_errors_survive_pickling_whole(error: Exception) -> None:
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert str(copy) == str(error)
    assert copy.__dict__.keys() == error.__dict__.keys()
    for key, value in vars(error).items():
        assert repr(getattr(copy, key)) == repr(value), key


CLIENT = """
import sys
import kavrimod
lib = kavrimod.Library()
if sys.argv[1] == "after-restart":
    lib.check_version()
    print("attached", flush=True)
    sys.stdin.readline()
try:
    lib.devices()
except kavrimod.KavrimodError as error:
    print(error.status.name)
    print(error)
"""


def test_driver_not_found_says_the_library_looks_once_and_what_to_do(tmp_path: Path) -> None:
    done = subprocess.run(
        [sys.executable, "-c", CLIENT, "no-driver"],
        env={**os.environ, "KAVRIMOD_DEVICE_DIR": str(tmp_path)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    name, message = done.stdout.splitlines()
    assert name == "DRIVER_NOT_FOUND", done.stderr
    for part in ("when the process loads it", "before the program", "kavrimod-sim run --"):
        assert part in message


def test_a_driver_gone_after_the_load_says_to_start_the_process_again() -> None:
    with simulator() as bench:
        client = subprocess.Popen(
            [sys.executable, "-c", CLIENT, "after-restart"],
            env=bench.env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert client.stdout.readline() == "attached\n"
            bench.stop()
            out, _ = client.communicate("\n", timeout=60)
        finally:
            client.kill()
    name, message = out.splitlines()
    assert name == "GENERAL_ERROR"
    assert "restarted after this process loaded the library" in message
    assert "start the process again" in message

