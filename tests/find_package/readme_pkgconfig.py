#!/usr/bin/env python3
"""The README's pkg-config example, run as written: the first sh block of "## Using the
library", in a scratch directory that has the source's examples/ and the build as build/.

usage: readme_pkgconfig.py --source DIR --build DIR
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    readme = (pathlib.Path(args.source) / "README.md").read_text()
    section = readme.split("\n## Using the library\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S)
    if not block:
        print("README.md: no sh block under 'Using the library'")
        return 1
    script = block.group(1)
    print(script)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH", "CXXFLAGS", "LDFLAGS")}
    with tempfile.TemporaryDirectory(prefix="zxmgm-readme-") as tmp:
        os.symlink(pathlib.Path(args.source).resolve() / "examples", pathlib.Path(tmp) / "examples")
        os.symlink(pathlib.Path(args.build).resolve(), pathlib.Path(tmp) / "build")
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tmp, env=env,
                           capture_output=True, text=True, timeout=600)
    out = p.stdout + p.stderr
    # What the example prints of the built-in host (examples/client.cpp).
    ok = p.returncode == 0 and "card 1\n" in p.stdout and re.search(
        r"^dlci 16: \d+ frames and \d+ bytes sent", p.stdout, re.M)
    if not ok:
        print(f"rc {p.returncode}\n{out[-4000:]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
