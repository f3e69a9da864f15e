#!/usr/bin/env python3
"""Man pages against the programs: every option and command of a built program's --help
(recursively, for every subcommand's --help) appears in its page, and every page renders with
man -l without a warning.

usage: man_check.py --program PROGRAM=PAGE ... --page PAGE ...
"""
import argparse
import os
import re
import subprocess
import sys

failures = []


def help_text(program, args):
    p = subprocess.run([program] + args + ["--help"], capture_output=True, text=True,
                       timeout=30, env={**os.environ, "COLUMNS": "200"})
    if p.returncode != 0:
        failures.append(f"{' '.join([program] + args)} --help: exit code {p.returncode}: {p.stderr}")
    return p.stdout


def sections(text):
    """{section title: [first field of each entry line]} of a usage text."""
    found = {}
    current = None
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            current = found.setdefault(line[:-1], [])
        elif current is not None and re.match(r"^ {1,4}\S", line):
            current.append(line.split()[0])
        elif not line.strip():
            current = None if current is not None and not current else current
    return found


def walk(program, args=(), seen=None):
    """Options and command paths of program's help and its subcommands' helps."""
    options, commands = set(), set()
    text = help_text(program, list(args))
    parts = sections(text)
    for field in parts.get("Options", []):
        for name in field.split(","):
            name = re.split(r"[ =\[]", name)[0]
            if name.startswith("-"):
                options.add(name)
    for sub in parts.get("Subcommands", []):
        commands.add(" ".join(list(args) + [sub]))
        more_options, more_commands = walk(program, list(args) + [sub])
        options |= more_options
        commands |= more_commands
    return options, commands


def page_words(page):
    """The page's text with the roff escapes that fonts and dashes use taken out."""
    text = open(page, encoding="utf-8").read()
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", text)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return text


def mentioned(word, text):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def check_program(program, page):
    name = os.path.basename(page)
    if not os.path.exists(page):
        failures.append(f"{name}: no page for the built program {program}")
        return
    text = page_words(page)
    options, commands = walk(program)
    if not options:
        failures.append(f"{program}: no options found in its --help")
    for option in sorted(options):
        if not mentioned(option, text):
            failures.append(f"{name}: option {option} of {os.path.basename(program)} --help is not documented")
    for command in sorted(commands):
        last = command.split()[-1]
        if not mentioned(last, text):
            failures.append(f"{name}: command '{command}' of {os.path.basename(program)} is not documented")


def check_render(page):
    environ = {**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": ""}
    # Every warning of groff's ("w"): man-db's "all" leaves out undefined macros, for one.
    p = subprocess.run(["man", "--warnings=w", "-l", page], capture_output=True, text=True,
                       timeout=60, env=environ)
    name = os.path.basename(page)
    if p.returncode != 0:
        failures.append(f"{name}: man -l exit code {p.returncode}: {p.stderr}")
    elif p.stderr.strip():
        failures.append(f"{name}: man -l warns:\n{p.stderr}")
    elif len(p.stdout.splitlines()) < 10:
        failures.append(f"{name}: renders to almost nothing:\n{p.stdout}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", default=[], help="PROGRAM=PAGE")
    parser.add_argument("--page", action="append", default=[])
    args = parser.parse_args()
    for pair in args.program:
        program, page = pair.split("=", 1)
        check_program(program, page)
    for page in args.page:
        check_render(page)
    for f in failures:
        print(f"FAIL {f}", file=sys.stderr)
    print(f"{len(args.program)} programs, {len(args.page)} pages: "
          f"{'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
