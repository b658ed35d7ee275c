#!/usr/bin/env python3
"""Compiles every Objective-C++ file of the macOS layer for syntax only.

Nothing of macOS builds on Linux, so this is what keeps the `.mm` files in
step with the cores' platform interfaces: clang parses each file as
Objective-C++ with ARC against Debian's GNUstep Foundation headers
(libgnustep-base-dev) and the declarations in tests/macos/include/, written
from Apple's documentation for what GNUstep lacks or declares otherwise
(Dispatch, os_log, AppKit, Uniform Type Identifiers, ...). Warnings count as
errors. Exit status 0 when every file compiles, 1 otherwise.

    python3 tests/macos/check_syntax.py [file.mm ...]
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
STAND_INS = Path(__file__).resolve().parent / "include"
SKIPPED_DIRS = {"build"}


class SetupError(Exception):
    """The compiler or the GNUstep headers are missing."""


def gnustep_headers() -> Path:
    """The folder that holds GNUstep's Foundation/Foundation.h."""
    folder = None
    if shutil.which("gnustep-config"):
        answer = subprocess.run(["gnustep-config", "--variable=GNUSTEP_SYSTEM_HEADERS"],
                                capture_output=True, text=True)
        if answer.returncode == 0 and answer.stdout.strip():
            folder = Path(answer.stdout.strip())
    for candidate in (folder, Path("/usr/include/GNUstep")):
        if candidate and (candidate / "Foundation" / "Foundation.h").is_file():
            return candidate
    raise SetupError("GNUstep's Foundation headers are missing (Debian: apt-get install libgnustep-base-dev)")


def compiler() -> str:
    found = shutil.which(os.environ.get("PARLUNE_CLANG", "clang++"))
    if not found:
        raise SetupError("clang++ is missing (Debian: apt-get install clang)")
    return found


def command(source: Path) -> list[str]:
    """The compile command for one file, with the repository root on the
    include path, as the build gives it."""
    return [
        compiler(), "-fsyntax-only", "-x", "objective-c++", "-std=c++20",
        # Objective-C as clang reads it for the programs' macOS (ARC, weak
        # references), and blocks, which it enables by itself only there.
        "-fobjc-arc", "-fobjc-runtime=macosx-14.1", "-fblocks",
        "-Wall", "-Wextra", "-Werror",
        # Stand-ins first: some replace a GNUstep header of the same name.
        "-isystem", str(STAND_INS), "-isystem", str(gnustep_headers()),
        "-I", str(ROOT),
        str(source),
    ]


def check_file(source: Path) -> subprocess.CompletedProcess:
    """Compiles one file; the result holds clang's exit status and messages."""
    return subprocess.run(command(source), capture_output=True, text=True)


def sources() -> list[Path]:
    """Every .mm file of the repository, outside build and hidden folders."""
    found = []
    for folder, subfolders, files in os.walk(ROOT):
        subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_DIRS and not d.startswith("."))
        found += [Path(folder) / name for name in sorted(files) if name.endswith(".mm")]
    return found


def main(arguments: list[str]) -> int:
    try:
        files = [Path(a) for a in arguments] or sources()
        if not files:
            raise SetupError("no .mm files found")
        failed = 0
        for source in files:
            result = check_file(source)
            print(f"{'ok  ' if result.returncode == 0 else 'FAIL'} {os.path.relpath(source, ROOT)}")
            if result.returncode != 0:
                failed += 1
                sys.stdout.write(result.stdout + result.stderr)
        return 1 if failed else 0
    except SetupError as error:
        print(f"check_syntax: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
