#!/usr/bin/env python3
"""Checks that a program links only the operating system's own libraries.

    check-dependencies.py PROGRAM

macOS: every load command that otool -L lists must name a library of the system
(/usr/lib/, /System/Library/). Anything else, a package manager's prefix such as
/opt/homebrew or /usr/local, or an @rpath/@loader_path reference, would have to be
shipped inside the bundle and signed with it. Linux: every library that ldd
resolves must come from the system's library directories, and none may be missing.
Prints each offending library and exits with status 1 when there is one.
"""
import platform
import re
import subprocess
import sys

MACOS_SYSTEM_PREFIXES = ("/usr/lib/", "/System/Library/")
LINUX_SYSTEM_PREFIXES = ("/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/")


def foreign_in_otool(output):
    """Libraries in `otool -L` output that are not the system's."""
    foreign = []
    for line in output.splitlines():
        line = line.strip()
        if not line or line.endswith(":"):  # a heading: the file (and architecture) itself
            continue
        path = re.sub(r"\s+\(compatibility version.*\)$", "", line)
        if not path.startswith(MACOS_SYSTEM_PREFIXES):
            foreign.append(path)
    return foreign


def foreign_in_ldd(output):
    """Libraries in `ldd` output that are missing or lie outside the system's directories."""
    foreign = []
    for line in output.splitlines():
        line = line.strip()
        if not line or line in ("statically linked", "not a dynamic executable"):
            continue
        name, arrow, target = line.partition(" => ")
        if arrow:
            if target.startswith("not found"):
                foreign.append(name + " (not found)")
                continue
            path = target.split(" (")[0]
        else:
            path = name.split(" (")[0]
            if not path.startswith("/"):  # the kernel's vDSO: no file
                continue
        if not path.startswith(LINUX_SYSTEM_PREFIXES):
            foreign.append(path)
    return foreign


def main(argv):
    if len(argv) != 2:
        print("usage: check-dependencies.py PROGRAM", file=sys.stderr)
        return 2
    program = argv[1]
    if platform.system() == "Darwin":
        command, judge = ["otool", "-L", program], foreign_in_otool
    else:
        command, judge = ["ldd", program], foreign_in_ldd
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        print(f"check-dependencies: {' '.join(command)} failed: {result.stderr.strip()}", file=sys.stderr)
        return 1
    foreign = judge(result.stdout)
    for path in foreign:
        print(f"check-dependencies: {program} links {path}, which is not a system library", file=sys.stderr)
    return 1 if foreign else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
