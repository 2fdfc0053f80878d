#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the README's runnable blocks, in order, as a newcomer would.

A block is runnable when the line before its opening fence is one of:

  <!-- readme-test: run -->               a ```sh block: its lines run as
                                          written; a ```console block: each
                                          `$ ` command runs (its lines go on
                                          while the shell says the command is
                                          unfinished) and must print the lines
                                          the block shows below it, where a
                                          line `...` stands for any lines
  <!-- readme-test: run, digits vary -->  a ```console block whose output
                                          carries process ids, handles and
                                          addresses: compared with every number
                                          taken as the same
  <!-- readme-test: file NAME -->         any block: its text is saved as NAME
                                          for the blocks after it
  <!-- readme-test: not run: REASON -->   a ```sh or ```console block that
                                          cannot run here (the test command
                                          itself, an install that needs root):
                                          REASON says why, and the README's
                                          text should say it too

Every command must end with status 0. A ```sh or ```console block without a
mark fails the test: whatever a reader can type is run, or says why not.

The blocks run in one shell, so that what one exports the next sees, in a
scratch copy of the source tree with HOME and the login's runtime directory
(XDG_RUNTIME_DIR, where a simulator for the user serves) in the scratch
directory (an install to ~/.local stays there), with `python3` the
interpreter running this test, and without the variables by which a
developer's shell could point the commands at another library or driver.
Whatever the blocks leave running in the background is stopped at the end.

Usage: readme_test.py SOURCE_DIR
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- readme-test: (run|run, digits vary|file (\S+)|not run: (\S.*\S)) -->$")
FENCE = re.compile(r"^```(\S*)$")
# What a fresh login does not have, and what would point the README's commands
# elsewhere than at the build they make.
CLEARED = ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "PYTHONPATH", "CMAKE_PREFIX_PATH", "XDG_RUNTIME_DIR")


class Block:
    def __init__(self, line, lang, mark, text):
        self.line, self.lang, self.mark, self.text = line, lang, mark, text


def read_blocks(readme):
    lines = open(readme, encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and lines[j] != "```":
            j += 1
        previous = next((lines[k] for k in range(start - 1, -1, -1) if lines[k].strip()), "")
        mark = MARK.match(previous)
        if previous.startswith("<!-- readme-test:") and not mark:
            raise SystemExit(f"README.md:{start}: unknown mark {previous}")
        blocks.append(Block(start + 1, fence.group(1), mark, lines[start + 1 : j]))
        i = j + 1
    return blocks


def is_complete(command):
    """Whether bash takes `command` as a whole command (no open quote, no
    unfinished if or loop)."""
    return subprocess.run(["bash", "-n", "-c", command], capture_output=True).returncode == 0


def console_steps(block):
    """The (line, command, expected output) of each `$ ` command of a block."""
    steps, text, i = [], block.text, 0
    while i < len(text):
        if not text[i].startswith("$ "):
            raise SystemExit(f"README.md:{block.line + 1 + i}: a console block's output comes after a `$ ` command")
        line, command = block.line + 1 + i, text[i][2:]
        i += 1
        while not is_complete(command):
            if i == len(text):
                raise SystemExit(f"README.md:{line}: the command never ends")
            command += "\n" + text[i]
            i += 1
        expected = []
        while i < len(text) and not text[i].startswith("$ "):
            expected.append(text[i])
            i += 1
        steps.append((line, command, expected))
    return steps


def masked(line, digits_vary):
    line = line.rstrip()
    if digits_vary:
        line = re.sub(r"\d+", "#", re.sub(r"0x[0-9a-fA-F]+", "0x#", line))
    return line


def output_matches(expected, actual, digits_vary):
    pattern = "".join(
        r"(?:[^\n]*\n)*?" if line == "..." else re.escape(masked(line, digits_vary)) + "\n" for line in expected
    )
    text = "".join(masked(line, digits_vary) + "\n" for line in actual.splitlines())
    return re.fullmatch(pattern, text) is not None


def build_script(blocks, outputs):
    """The shell script of the runnable blocks, and the console steps whose
    output it leaves in `outputs`."""
    script, checks = ["set -eo pipefail"], []
    for block in blocks:
        if not block.mark or block.mark.group(3):
            continue
        name = block.mark.group(2)
        if name:
            script += [f"cat > {name} <<'README_BLOCK_END'", *block.text, "README_BLOCK_END"]
        elif block.lang == "sh":
            script += [f"echo '==== README.md:{block.line}'", *block.text]
        elif block.lang == "console":
            for line, command, expected in console_steps(block):
                out = os.path.join(outputs, str(line))
                script += [
                    f"echo '==== README.md:{line}'",
                    "{ " + command,
                    f"}} >'{out}' 2>&1 || {{ rc=$?; cat '{out}'; echo \"README.md:{line}: exit status $rc\"; exit 1; }}",
                ]
                checks.append((line, command, expected, out, block.mark.group(1) == "run, digits vary"))
        else:
            raise SystemExit(f"README.md:{block.line}: a runnable block is ```sh or ```console, not ```{block.lang}")
    return "\n".join(script) + "\n", checks


def main():
    source = os.path.abspath(sys.argv[1])
    blocks = read_blocks(os.path.join(source, "README.md"))
    unmarked = [block for block in blocks if block.lang in ("sh", "console") and not block.mark]
    for block in unmarked:
        print(f"README.md:{block.line}: a ```{block.lang} block neither run nor saying why not: {block.text[0] if block.text else ''}")
    if unmarked:
        return 1
    for block in blocks:
        if block.mark and block.mark.group(3):
            print(f"not run: README.md:{block.line} ({block.mark.group(3)})")

    scratch = tempfile.mkdtemp(prefix="kavri-readme-")
    try:
        tree, home, run, bin_dir, outputs = (os.path.join(scratch, d) for d in ("src", "home", "run", "bin", "out"))
        shutil.copytree(
            source,
            tree,
            symlinks=True,
            ignore=lambda d, names: [n for n in names if n in (".git", "__pycache__") or (d == source and n == "build")],
        )
        for d in (home, run, bin_dir, outputs):
            os.mkdir(d, 0o700)
        os.symlink(sys.executable, os.path.join(bin_dir, "python3"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVRIMOD_") and k not in CLEARED}
        env.update(HOME=home, XDG_RUNTIME_DIR=run, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")

        script, checks = build_script(blocks, outputs)
        shell = subprocess.Popen(["bash", "-c", script], cwd=tree, env=env, start_new_session=True)
        ran = shell.wait()
        try:
            os.killpg(shell.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        failures = 0
        for line, command, expected, out, digits_vary in checks:
            if not os.path.exists(out):
                break
            actual = open(out, encoding="utf-8", errors="replace").read()
            if not output_matches(expected, actual, digits_vary):
                failures += 1
                print(f"README.md:{line}: `{command.splitlines()[0]}` printed:\n{actual}---- the README shows:")
                print("\n".join(expected))
        if ran != 0 or failures:
            print("the README's commands do not work as written")
            return 1
        print(f"every runnable block of the README works as written ({len(checks)} console commands checked)")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
