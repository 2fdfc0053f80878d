# SPDX-License-Identifier: MIT
"""kavrimod.testing.ControlConnection speaks version 2 of the control
protocol: it checks the greeting, pairs each answer with its request by id,
and raises refusals with their class."""

from __future__ import annotations

import json
import socket
import threading

import pytest

import kavrimod
from kavrimod.testing import ControlConnection, ControlError


def test_the_greeting_names_the_protocol_its_version_and_the_simulator() -> None:
    control = ControlConnection()
    try:
        assert control.greeting["protocol"] == "kavrimod-control"
        assert control.greeting["version"] == 2
        assert control.greeting["simulator"].startswith("kavrimod-sim ")
        assert {"ids", "error-classes", "commands", "monitor"} <= set(control.greeting["capabilities"])
    finally:
        control.close()


@pytest.mark.parametrize(
    "op, fields, error_class",
    [
        ("no-such-command", {}, "unknown-command"),
        ("peek", {"device": "nosuch", "offset": 0, "length": 1}, "not-found"),
        ("peek", {"device": "nosuch", "offset": 0}, "invalid-request"),
        ("state", {"verbose": True}, "invalid-request"),
        ("answer", {"read": 12345, "value": 0}, "not-found"),
    ],
)
def test_a_refusal_carries_its_class(op: str, fields: dict, error_class: str) -> None:
    control = ControlConnection()
    try:
        with pytest.raises(ControlError) as refused:
            control.call(op, **fields)
        assert refused.value.error_class == error_class
        assert control.call("state")["ok"] is True, "the connection serves on"
    finally:
        control.close()


def test_a_posted_requests_answer_is_not_taken_for_the_next_calls(lib: kavrimod.Library) -> None:
    lib.register_device("pyctl0", phys_addr=0xD0000, mem_size=4096, ports=[0x300])
    control = ControlConnection()
    try:
        control.post("peek", device="nosuch", offset=0, length=1)  # refused, and dropped
        control.post("port", device="pyctl0", port=0x300, value=0x42)
        assert control.call("port", device="pyctl0", port=0x300)["value"] == 0x42
    finally:
        control.close()


def test_a_peer_of_another_protocol_is_refused(tmp_path) -> None:
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(tmp_path / "kavrimod.ctl"))
    listener.listen(1)
    peer = None
    try:
        def greet() -> None:
            nonlocal peer
            peer, _ = listener.accept()
            peer.sendall((json.dumps({"greeting": {"protocol": "kavrimod-control", "version": 1}}) + "\n").encode())

        thread = threading.Thread(target=greet)
        thread.start()
        with pytest.raises(ControlError, match="version 1, not kavrimod-control version 2"):
            ControlConnection(str(tmp_path))
        thread.join()
    finally:
        if peer is not None:
            peer.close()
        listener.close()
