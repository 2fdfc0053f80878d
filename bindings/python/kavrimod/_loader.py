# SPDX-License-Identifier: MIT
"""Finding and loading libkavrimod."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Callable, Mapping, Optional, Tuple

# The library's file name as the system's loader knows it (its soname).
SONAME = "libkavrimod.so.1"
# The environment variable that names the library to load.
LIBRARY_VARIABLE = "KAVRIMOD_LIBRARY"
PACKAGE_DIR = Path(__file__).resolve().parent


# Whether this process has loaded the library, and $KAVRIMOD_DEVICE_DIR as it
# was then: the library looks for its driver when it is loaded, and only then.
_first_load: Optional[Tuple[Optional[str]]] = None


def device_dir_at_load() -> Optional[Tuple[Optional[str]]]:
    """None while the package has not loaded the library; else a 1-tuple of
    $KAVRIMOD_DEVICE_DIR as it was at the first load (None when unset)."""
    return _first_load


def _loaded(load: Callable[[], ctypes.CDLL]) -> ctypes.CDLL:
    global _first_load
    library = load()
    if _first_load is None:
        _first_load = (os.environ.get("KAVRIMOD_DEVICE_DIR"),)
    return library


class LibraryNotFoundError(OSError):
    """libkavrimod could not be loaded from any of the places looked in."""


def load_library(
    path: Optional[str] = None,
    environ: Mapping[str, str] = os.environ,
    package_dir: Path = PACKAGE_DIR,
    soname: str = SONAME,
) -> ctypes.CDLL:
    """Loads libkavrimod from the first of: `path`; $KAVRIMOD_LIBRARY; a copy
    or link named `soname` beside the package (as ``cmake --install`` puts
    one); the system's loader (ldconfig's cache, LD_LIBRARY_PATH).

    A library named by `path` or $KAVRIMOD_LIBRARY that does not load is an
    error of its own: the search does not go on past a choice the caller made.
    Raises LibraryNotFoundError, saying where it looked and why each failed.
    """
    explicit = path if path is not None else environ.get(LIBRARY_VARIABLE) or None
    if explicit is not None:
        origin = "the path given" if path is not None else f"${LIBRARY_VARIABLE}"
        try:
            return _loaded(lambda: ctypes.CDLL(explicit))
        except OSError as error:
            raise LibraryNotFoundError(f"kavrimod: cannot load {explicit} ({origin}): {error}") from error

    tried = []
    beside = package_dir / soname
    if beside.exists():
        try:
            return _loaded(lambda: ctypes.CDLL(str(beside)))
        except OSError as error:
            tried.append(f"beside the package, {beside}: {error}")
    else:
        tried.append(f"beside the package, {beside}: no such file")
    try:
        return _loaded(lambda: ctypes.CDLL(soname))
    except OSError as error:
        tried.append(f"the system's loader: {error}")
    raise LibraryNotFoundError(
        f"kavrimod: {soname} not found. Looked "
        + "; ".join(tried)
        + f". ${LIBRARY_VARIABLE} is not set. Install Kavrimod (then run ldconfig), or point"
        + f" LD_LIBRARY_PATH at its library directory, or set {LIBRARY_VARIABLE} to the library's path."
    )
