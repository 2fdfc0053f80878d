# SPDX-License-Identifier: MIT
"""A card modelled in Python (kavrimod.testing.CardModel) answering a client
through the simulator: the example command card, and the order in which a
model sees a client's memory writes and port writes."""

from __future__ import annotations

import importlib.util
import queue
import sys
import time
from pathlib import Path

import pytest

import kavrimod
from kavrimod.testing import CardModel, CardModelError, ControlError

_EXAMPLE = Path(__file__).resolve().parents[3] / "examples" / "command_card.py"


def _load_example():
    spec = importlib.util.spec_from_file_location("command_card", _EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules["command_card"] = module
    spec.loader.exec_module(module)
    return module


command_card = _load_example()


@pytest.fixture
def card_device(lib: kavrimod.Library) -> str:
    lib.register_device("pycmd", phys_addr=0xE0000, mem_size=4096, irq=7, ports=[0x300, 0x301])
    return "pycmd"


@pytest.mark.parametrize("command, argument, result", [(1, 21, 42), (2, 41, 42), (1, 0x80000001, 2)])
def test_client_waits_for_the_example_cards_answer(lib, card_device, command, argument, result):
    with command_card.command_card(card_device) as card, lib.open_device(card_device) as dev:
        assert command_card.run_command(dev, command, argument) == result
        assert card.errors == []


def test_status_port_read_is_answered_by_the_model_not_the_latch(lib, card_device):
    with command_card.command_card(card_device), lib.open_device(card_device) as dev:
        assert dev.read_port(command_card.STATUS_PORT) == 0
        dev.write(command_card.STATUS_WORD, (1).to_bytes(4, "little"))
        assert dev.read_port(command_card.STATUS_PORT) == command_card.READY


def test_model_sees_memory_written_before_the_port_write_that_follows(lib, card_device):
    seen: "queue.Queue[tuple]" = queue.Queue()
    card = CardModel(card_device)
    card.watch_memory(0x00, 8)(lambda offset, data: seen.put(("memory", offset, data)))
    card.on_port_write(lambda port, width, value: seen.put(("port", port, value)))
    with card, lib.open_device(card_device) as dev:
        dev.write(0x02, b"\xaa\xbb")
        dev.write_port(0x300, 5)
        assert seen.get(timeout=10) == ("memory", 0x02, b"\xaa\xbb")
        assert seen.get(timeout=10) == ("port", 0x300, 5)
        card.write_memory(0x00, b"\x01")  # the card's own write is not reported back
        dev.write_port(0x300, 6)
        assert seen.get(timeout=10) == ("port", 0x300, 6)


def test_a_second_model_may_not_answer_the_same_reads(lib, card_device):
    first = CardModel(card_device)
    first.on_port_read(lambda port, width: 0)
    second = CardModel(card_device)
    second.on_port_read(lambda port, width: 1)
    with first:
        with pytest.raises(ControlError, match="another card model"):
            second.start()
        second.stop()


def test_model_of_an_unknown_device_is_refused(lib):
    card = CardModel("nosuch")
    card.on_port_write(lambda port, width, value: None)
    with pytest.raises(ControlError, match="unknown device nosuch"):
        card.start()
    card.stop()


def test_a_failing_handler_fails_the_test_that_uses_the_model(lib, card_device):
    card = CardModel(card_device)

    @card.on_port_write
    def command(port, width, value):
        assert value == 1, "the card takes only command 1"

    with pytest.raises(CardModelError, match="the card takes only command 1") as caught:
        with card, lib.open_device(card_device) as dev:
            dev.write_port(0x300, 2)
            dev.write_port(0x300, 1)  # answered after the first: the model went on
            card.read_memory(0, 1)
            deadline = time.monotonic() + 10
            while not card.errors and time.monotonic() < deadline:
                time.sleep(0.005)
    assert isinstance(caught.value.__cause__, AssertionError)
    assert caught.value.errors == card.errors and len(card.errors) == 1
    card.stop()  # reported once


def test_a_block_that_fails_keeps_its_error_with_a_note_of_the_handlers(lib, card_device):
    card = CardModel(card_device)
    card.on_port_write(lambda port, width, value: 1 / 0)
    with pytest.raises(KeyError) as caught:
        with card, lib.open_device(card_device) as dev:
            dev.write_port(0x300, 1)
            deadline = time.monotonic() + 10
            while not card.errors and time.monotonic() < deadline:
                time.sleep(0.005)
            raise KeyError("the test's own failure")
    assert any("ZeroDivisionError" in note for note in caught.value.__notes__)
