# SPDX-License-Identifier: MIT
"""Where the package looks for libkavrimod, in which order, and what it says
when it finds none. Each case names the places itself (the environment, the
package directory, the soname), so it does not depend on what the machine
has installed."""

from __future__ import annotations

import ctypes
from pathlib import Path

import pytest

import kavrimod
from conftest import build_fact

MISSING_SONAME = "libkavrimod-missing.so.9"


def real_library() -> str:
    return build_fact("KAVRIMOD_LIBRARY")


def test_library_beside_the_package_is_loaded(tmp_path: Path) -> None:
    (tmp_path / MISSING_SONAME).symlink_to(real_library())
    loaded = kavrimod.load_library(environ={}, package_dir=tmp_path, soname=MISSING_SONAME)
    assert loaded.KavriGetErrorText


def test_the_variable_wins_over_the_package_directory(tmp_path: Path) -> None:
    (tmp_path / MISSING_SONAME).write_bytes(b"not a library")
    loaded = kavrimod.load_library(
        environ={"KAVRIMOD_LIBRARY": real_library()}, package_dir=tmp_path, soname=MISSING_SONAME
    )
    assert loaded.KavriGetErrorText


def test_a_named_library_that_does_not_load_is_an_error_of_its_own(tmp_path: Path) -> None:
    (tmp_path / MISSING_SONAME).symlink_to(real_library())
    with pytest.raises(kavrimod.LibraryNotFoundError, match=r"/no/such/libkavrimod\.so \(\$KAVRIMOD_LIBRARY\)"):
        kavrimod.load_library(
            environ={"KAVRIMOD_LIBRARY": "/no/such/libkavrimod.so"}, package_dir=tmp_path, soname=MISSING_SONAME
        )
    with pytest.raises(kavrimod.LibraryNotFoundError, match="the path given"):
        kavrimod.Library("/no/such/libkavrimod.so")


def test_none_found_says_where_it_looked_and_what_to_do(tmp_path: Path) -> None:
    with pytest.raises(kavrimod.LibraryNotFoundError) as caught:
        kavrimod.load_library(environ={}, package_dir=tmp_path, soname=MISSING_SONAME)
    message = str(caught.value)
    for part in (MISSING_SONAME, str(tmp_path), "no such file", "the system's loader", "ldconfig", "LD_LIBRARY_PATH",
                 "KAVRIMOD_LIBRARY"):
        assert part in message
    assert isinstance(caught.value, OSError), "callers that caught ctypes' OSError still catch it"


def test_the_system_loader_is_asked_last(tmp_path: Path) -> None:
    # CTest puts the build's library directory on LD_LIBRARY_PATH, so the
    # loader knows the soname; nothing lies beside the package here.
    loaded = kavrimod.load_library(environ={}, package_dir=tmp_path)
    assert isinstance(loaded, ctypes.CDLL)
