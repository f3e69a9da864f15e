#!/usr/bin/env python3
"""Every program fails, and says so, when its standard output cannot be written: --help and
--version into /dev/full exit 1 with one line naming standard output on standard error.

usage: stdout_check.py PROGRAM ...
"""
import subprocess
import sys

failures = []
for program in sys.argv[1:]:
    for option in ("--help", "--version"):
        with open("/dev/full", "w") as full:
            p = subprocess.run([program, option], stdout=full, stderr=subprocess.PIPE, text=True,
                               timeout=30)
        lines = p.stderr.splitlines()
        if p.returncode != 1 or len(lines) != 1 or "standard output" not in lines[0]:
            failures.append(f"{program} {option} > /dev/full: exit code {p.returncode}, "
                            f"standard error {p.stderr!r}")
for f in failures:
    print(f"FAIL {f}", file=sys.stderr)
print(f"{len(sys.argv) - 1 - len({f.split()[0] for f in failures})} passed, "
      f"{len({f.split()[0] for f in failures})} failed")
sys.exit(1 if failures else 0)
