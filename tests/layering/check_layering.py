#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The rooms of the house and which may include which.

Every quoted #include of the shipped code (the library, the simulator, the
tools) is resolved to the file it names, and the file's room must be one
that the including room may use. The ground is the lock annotations, the
public header and the protocol; the client's tower (core, seam, platform layer) and the driver's
(the simulator) stand beside each other on it and on the transport, and
neither reaches into the other. Tests, fuzz targets and benchmarks look
inside everything and are not held to this.

Usage: check_layering.py SOURCE_DIR
"""
import os
import re
import subprocess
import sys

# (room, path prefix), the first match wins.
ROOMS = [
    ("base", "base/"),
    ("public", "include/"),
    ("seam", "src/seam/"),
    ("core", "src/"),
    ("protocol", "protocol/"),
    ("transport", "transport/"),
    ("platform", "platform/"),
    ("control-client", "control_client/"),
    ("sim", "sim/"),
    ("tools", "tools/"),
]

# What each room may include besides itself.
ALLOWED = {
    "base": set(),
    "public": set(),
    "protocol": {"public"},
    "seam": set(),
    "core": {"public", "seam", "protocol"},
    "transport": {"base", "protocol"},
    "platform": {"base", "public", "seam", "protocol", "transport"},
    "control-client": {"base", "transport"},
    "sim": {"base", "public", "protocol", "transport", "control-client"},
    "tools": {"base", "public", "control-client", "transport"},
}

# Where a room's quoted includes are looked for, after the including file's
# own folder (the include directories its build gives it).
SEARCH = {
    "core": ["src", "include", ""],
    "seam": ["src", ""],
    "platform": ["platform/linux", "src", "include", ""],
    "sim": ["sim", "include", ""],
    "tools": ["tools/kavri", "sim", "include", ""],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    for room, prefix in ROOMS:
        if path.startswith(prefix):
            return room
    return None


def main():
    root = sys.argv[1]
    tree_files = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "tree_files.sh")
    files = subprocess.run(["bash", tree_files, "*.c", "*.cc", "*.h", "*.hpp"], cwd=root,
                           capture_output=True, text=True, check=True).stdout.split()
    broken = 0
    for path in sorted(files):
        room = room_of(path)
        if room is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            places = [os.path.dirname(path)] + SEARCH.get(room, ["include", ""])
            target = next((os.path.normpath(os.path.join(p, name)) for p in places
                           if os.path.isfile(os.path.join(root, p, name))), None)
            if target is None:
                print(f"{path}: includes \"{name}\", which is no file of the tree")
                broken += 1
                continue
            other = room_of(target)
            if other is None or (other != room and other not in ALLOWED[room]):
                print(f"{path}: the {room} room includes {target} ({other or 'outside the rooms'})")
                broken += 1
    if broken:
        return 1
    print("every include of the library, the simulator and the tools keeps to its rooms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
