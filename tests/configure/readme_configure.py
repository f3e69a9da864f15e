#!/usr/bin/env python3
"""Every configure command that the documentation shows (`cmake -S . -B DIR ...` in any
Markdown file of the project) configures, as written, in a temporary build directory: the
documented builds cannot rot unseen.

usage: readme_configure.py --source DIR --list            the commands, one per line: ID<TAB>WHERE
       readme_configure.py --source DIR --run ID         configures that one

Exit 0 when it configured, 77 when a tool it names (clang, Ninja) is not installed (skipped).
"""
import argparse
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
IGNORED = {".git", "node_modules"}


def documents(source):
    for path in sorted(source.rglob("*.md")):
        parts = path.relative_to(source).parts
        # Build trees (build, build-*) hold copies; they are not documentation.
        if any(p in IGNORED or p.startswith("build") for p in parts[:-1]):
            continue
        yield path


def commands(source):
    """{id: (argv after 'cmake', [where it is shown])}, every command shown once."""
    found = {}
    for path in documents(source):
        lines = path.read_text(errors="replace").splitlines()
        number = 0
        while number < len(lines):
            start = number
            line = lines[number].strip()
            # A command continued over lines, in a block (backslash) or in running text (`...`
            # broken where the paragraph breaks).
            while line.endswith("\\") and number + 1 < len(lines):
                number += 1
                line = line[:-1] + " " + lines[number].strip()
            if (not line.startswith("```") and line.count("`") % 2 == 1
                    and number + 1 < len(lines)):
                line += " " + lines[number + 1].strip()
            number += 1
            for match in re.finditer(r"cmake\s+(-S\s.*?)(?:`|&&|;|\||$)", line):
                text = match.group(1).strip()
                try:
                    argv = shlex.split(text)
                except ValueError:
                    continue
                if "-B" not in argv:
                    continue
                key = hashlib.sha1("\0".join(argv).encode()).hexdigest()[:10]
                where = f"{path.relative_to(source)}:{start + 1}"
                found.setdefault(key, (argv, []))[1].append(where)
    return found


def run(source, argv):
    work = pathlib.Path(tempfile.mkdtemp(prefix="zxmgm-configure-"))
    try:
        args = list(argv)
        # -S . is the project; -B DIR a fresh directory of the test's.
        args[args.index("-S") + 1] = str(source)
        args[args.index("-B") + 1] = str(work / "build")
        if "-G" in args:
            generator = args[args.index("-G") + 1]
            if generator == "Ninja" and not shutil.which("ninja"):
                print("Ninja is not installed (Debian package ninja-build)")
                return SKIP
        for a in args:
            m = re.match(r"-DCMAKE_CXX_COMPILER=(\S+)", a)
            if m and not shutil.which(m.group(1)):
                print(f"{m.group(1)} is not installed")
                return SKIP
        # As on a fresh machine: the compiler and flags are what the command says, no more.
        env = {k: v for k, v in os.environ.items()
               if k not in ("CC", "CXX", "CFLAGS", "CXXFLAGS", "LDFLAGS", "CMAKE_GENERATOR",
                            "CMAKE_BUILD_TYPE", "CMAKE_PREFIX_PATH")}
        print("cmake " + " ".join(shlex.quote(a) for a in argv))
        p = subprocess.run(["cmake", *args], cwd=source, env=env, capture_output=True, text=True,
                           timeout=600)
        if p.returncode != 0:
            print(p.stdout[-4000:] + p.stderr[-4000:])
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--list", action="store_true")
    group.add_argument("--run")
    args = parser.parse_args()
    source = pathlib.Path(args.source).resolve()
    found = commands(source)
    if args.list:
        for key, (_, where) in sorted(found.items(), key=lambda kv: kv[1][1][0]):
            print(f"{key}\t{','.join(where)}")
        return 0
    if args.run not in found:
        print(f"no configure command {args.run} in the documentation any more: configure again")
        return 1
    argv, where = found[args.run]
    print("shown in " + ", ".join(where))
    return run(source, argv)


if __name__ == "__main__":
    sys.exit(main())
