# SPDX-License-Identifier: MIT
"""Prints the directory, relative to PREFIX, where the interpreter looks for
the packages installed under PREFIX: the user's site directory when PREFIX is
the user base (~/.local), else the interpreter's own site directory under
PREFIX/lib (Debian's python3: /usr/local/lib/python3.X/dist-packages for
/usr/local, /usr/lib/python3/dist-packages for /usr; a virtual environment's
site-packages), else PREFIX/lib/python3.X/site-packages, which a program
reaches through PYTHONPATH; then it exits with 3, as this interpreter does
not look there by itself.

Usage: install_dir.py PREFIX
"""

import os
import site
import sys
import sysconfig


NOT_SEARCHED = 3


def install_dir(prefix):
    """The directory relative to `prefix`, and whether this interpreter
    looks there by itself."""
    prefix = os.path.abspath(prefix)
    if os.path.abspath(site.getuserbase()) == prefix:
        return os.path.relpath(site.getusersitepackages(), prefix), True
    for directory in site.getsitepackages():
        relative = os.path.relpath(os.path.abspath(directory), prefix)
        if relative.split(os.sep)[0] == "lib":
            return relative, True
    scheme = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(scheme, prefix), False


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.rstrip())
    directory, searched = install_dir(sys.argv[1])
    print(directory)
    sys.exit(0 if searched else NOT_SEARCHED)
