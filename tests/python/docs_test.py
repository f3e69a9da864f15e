"""The page docs/python.md as written (each Python example run, its output as shown), the
docstrings help() shows, and the stubs against the module itself."""
import ast
import dataclasses
import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import zxmgm
from conftest import SOURCE

PAGE = SOURCE / "docs" / "python.md"
PACKAGE = pathlib.Path(zxmgm.__file__).parent


def examples():
    """(python source, the text block that follows it or None) for each example of the page."""
    blocks = re.findall(r"```(\w+)\n(.*?)```", PAGE.read_text(), re.S)
    found = []
    for i, (lang, body) in enumerate(blocks):
        if lang == "python":
            after = blocks[i + 1] if i + 1 < len(blocks) and blocks[i + 1][0] == "text" else None
            found.append((body, after[1] if after else None))
    return found


def test_page_has_the_examples():
    assert len(examples()) >= 4
    assert sum(1 for _, out in examples() if out is not None) >= 2


@pytest.mark.parametrize("source, expected", examples())
def test_example_runs_as_written(source, expected):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZXMGM_")}
    p = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    if expected is not None:
        assert p.stdout == expected


def test_server_example_prints_what_the_page_says():
    source = next(s for s, _ in examples() if "zxmgm.Server()" in s)
    p = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                       timeout=120)
    assert p.stdout == "12 no such card\n" and "prints `12 no such card`" in PAGE.read_text()


@pytest.mark.parametrize("thing, words", [
    (zxmgm, "The module keeps the agent installed"), (zxmgm.sweep, "One pass over the host"),
    (zxmgm.doctor, "What is wrong on the host"), (zxmgm.Server, "node tree"),
    (zxmgm.Server.close, "Destroys the tree"), (zxmgm.release, "Uninstalls"),
    (zxmgm.CircuitRecord, "state is"), (zxmgm.Finding, "subject names it"),
    (zxmgm.Error, "code is the library's code"), (zxmgm.CircuitStats, "hundredths"),
])
def test_help_shows_docstrings(thing, words):
    text = pydoc.render_doc(thing, renderer=pydoc.plaintext)
    assert words in " ".join(text.split())


def stub_classes(path):
    tree = ast.parse(path.read_text())
    return {node.name: [a.target.id for a in node.body if isinstance(a, ast.AnnAssign)]
            for node in tree.body if isinstance(node, ast.ClassDef)}


def test_stubs_and_marker_installed_beside_the_module():
    for name in ("__init__.pyi", "_zxmgm.pyi", "py.typed"):
        assert (PACKAGE / name).is_file(), name


def test_stubs_name_every_field_of_the_records():
    stubs = stub_classes(PACKAGE / "__init__.pyi")
    for name, cls in vars(zxmgm).items():
        if dataclasses.is_dataclass(cls):
            assert stubs.get(name) == [f.name for f in dataclasses.fields(cls)], name
    assert set(zxmgm.__all__) - {"Record"} <= set(stubs) | {
        n for n in dir(zxmgm) if callable(getattr(zxmgm, n)) and n in zxmgm.__all__}


def test_extension_stub_names_its_methods():
    tree = ast.parse((PACKAGE / "_zxmgm.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(zxmgm._zxmgm, node.name)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    assert hasattr(cls, item.name), f"{node.name}.{item.name}"
        elif isinstance(node, ast.FunctionDef):
            assert hasattr(zxmgm._zxmgm, node.name), node.name
