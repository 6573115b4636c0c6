"""check_includes.py fails on a planted forbidden include, one of each kind, in a copy of the
tree's C and C++ files (the tree itself is never touched)."""
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("KEL_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, HERE)
import check_includes  # noqa: E402


@pytest.fixture
def tree(tmp_path):
    """A copy of every C and C++ file that the check reads, with the layer table."""
    for path in check_includes.sources(ROOT):
        os.makedirs(tmp_path / os.path.dirname(path), exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, path), tmp_path / path)
    os.makedirs(tmp_path / "tests" / "layers", exist_ok=True)
    shutil.copyfile(os.path.join(HERE, "layers.txt"), tmp_path / "tests" / "layers" / "layers.txt")
    return tmp_path


def run_check(root):
    return subprocess.run([sys.executable, os.path.join(HERE, "check_includes.py"), "--root",
                           str(root)], capture_output=True, text=True)


def plant(root, path, line):
    file = root / path
    text = file.read_text() if file.exists() else ""
    os.makedirs(file.parent, exist_ok=True)
    file.write_text(line + "\n" + text)


def test_the_copy_passes_unplanted(tree):
    result = run_check(tree)
    assert result.returncode == 0, result.stdout + result.stderr


# (file, planted line, what the check must say about it)
PLANTED = [
    # a host concern including one above it
    ("host/io/quote.cpp", "#include <host/run/child_call.h>",
     "host/io/quote.cpp:1: #include <host/run/child_call.h>: layer host_io may not include host_run"),
    ("host/run/child_call.cpp", "#include <host/records/record.h>",
     "layer host_run may not include host_records"),
    ("host/commands/bench.cpp", "#include <host/cli/arguments.h>",
     "layer host_commands may not include host_cli"),
    # the module including the host, or a layer above it
    ("kel-algorithms/src/seeded_hasher.cpp", "#include <host/io/dimacs.h>",
     "layer solver may not include host_io"),
    ("runtime/fatal/fatal.cpp", "#include <runtime/allocator/allocator.h>",
     "layer fatal may not include allocator"),
    ("random/random_source.cpp", "#include <challenges/satisfiability/challenge.h>",
     "layer random may not include challenges"),
    # a sibling found beside its includer, and a path out of the folder
    ("runtime/output/stdout_writer.cpp", '#include "stdout_writer.h"',
     "a quoted include of a file of the tree"),
    ("host/io/dimacs.cpp", '#include "host/io/quote.h"', "a quoted include of a file of the tree"),
    ("random/random_source.cpp", '#include "../runtime/fatal/fatal.h"', "a `..` path"),
    ("host/io/seed.cpp", "#include <host/../host/run/child_call.h>", "a `..` path"),
    # a source left directly in host/, or in a folder of no layer
    ("host/stray.cpp", "int stray;", "host/stray.cpp: in no layer of the table"),
]


@pytest.mark.parametrize("path,line,expected", PLANTED, ids=[p[0] + " " + p[1] for p in PLANTED])
def test_a_planted_include_fails(tree, path, line, expected):
    plant(tree, path, line)
    result = run_check(tree)
    assert result.returncode == 1, result.stdout + result.stderr
    assert expected in result.stdout, result.stdout
    assert len(result.stdout.splitlines()) == 1, result.stdout  # that one and no other
