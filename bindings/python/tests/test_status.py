# SPDX-License-Identifier: MIT
"""The Status enum and the package's constants against the C header and the
library's own texts."""

from __future__ import annotations

import re
from pathlib import Path

import kavrimod
from conftest import build_fact


def header_text() -> str:
    return Path(build_fact("KAVRIMOD_HEADER")).read_text()


def test_status_mirrors_the_headers_table_and_the_librarys_texts(lib: kavrimod.Library) -> None:
    rows = re.findall(r'X\((\d+), (\w+), "([^"]*)"\)', header_text())
    assert len(rows) == 22
    assert [(int(code), name, text) for code, name, text in rows] == [
        (int(s), s.name, s.text) for s in kavrimod.Status
    ]
    for status in kavrimod.Status:
        assert lib.error_text(status) == status.text, status.name


def test_codes_outside_the_table_stay_plain_ints() -> None:
    assert kavrimod.status_of(13) is kavrimod.Status.UNKNOWN_DEVICE
    for code in (-1, 22, 100):
        assert type(kavrimod.status_of(code)) is int
        error = kavrimod.KavrimodError("KavriOpenDevice", code, f"??? ({code})")
        assert (error.status, error.name) == (code, None)
        assert str(error) == f"KavriOpenDevice: ??? ({code}) (status {code})"


def test_constants_and_version_are_the_builds() -> None:
    header = header_text()
    for constant, value in (
        ("KAVRI_LIBRARY_VERSION", kavrimod.LIBRARY_VERSION),
        ("KAVRI_SNAPSHOT_SIZE", kavrimod.SNAPSHOT_SIZE),
        ("KAVRI_INFINITE", kavrimod.INFINITE),
    ):
        match = re.search(rf"#define {constant} (0x[0-9A-Fa-f]+|\d+)u", header)
        assert match and int(match.group(1), 0) == value, constant
    assert kavrimod.__version__ == build_fact("KAVRIMOD_PROJECT_VERSION")
    assert kavrimod.SONAME == build_fact("KAVRIMOD_SONAME")
