# SPDX-License-Identifier: MIT
"""help(kavrimod) reads as a reference: every public name of the package,
of kavrimod.testing and of its pytest plugin has a docstring, and so has
every public method and property of their classes."""

from __future__ import annotations

import inspect
import pydoc

import pytest

import kavrimod
import kavrimod.pytest_plugin
import kavrimod.testing


def public_names():
    for module in (kavrimod, kavrimod.testing):
        for name in module.__all__:
            yield f"{module.__name__}.{name}", getattr(module, name)
    for name in ("kavrimod_simulator", "kavrimod_process_simulator"):
        yield f"kavrimod.pytest_plugin.{name}", getattr(kavrimod.pytest_plugin, name)


def undocumented():
    for label, value in public_names():
        if not (inspect.isclass(value) or inspect.isfunction(value) or hasattr(value, "__wrapped__")):
            continue
        if not inspect.getdoc(value):
            yield label
        if inspect.isclass(value) and not issubclass(value, (BaseException, int)):
            for name, member in vars(value).items():
                if name.startswith("_"):
                    continue
                function = member.fget if isinstance(member, property) else member
                if callable(function) and not inspect.getdoc(function):
                    yield f"{label}.{name}"


def test_every_public_name_has_a_docstring() -> None:
    assert list(undocumented()) == []


@pytest.mark.parametrize("module", [kavrimod, kavrimod.testing, kavrimod.pytest_plugin])
def test_help_of_the_modules_tells_the_reader_what_they_hold(module) -> None:
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert inspect.getdoc(module).splitlines()[0] in text
