# The kel package and the kel executable of one build tree: KEL_BUILD_DIR, default build/ of
# this repository (the release preset). The package is imported from BUILD/python.
import contextlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KEL_BUILD_DIR", REPO / "build")).resolve()
sys.path.insert(0, str(BUILD / "python"))

ZERO = "0" * 64
WORKED_TRACK = "num_variables=10,clauses_to_variables_permille=1000"


@pytest.fixture(scope="session")
def kel_exe() -> Path:
    exe = BUILD / "kel"
    assert exe.is_file(), f"{exe} is missing: build the release preset first"
    return exe


@pytest.fixture(scope="session")
def run_kel(kel_exe):
    """Runs build/kel with the arguments; returns the CompletedProcess (text)."""

    def run(*args, check_status=None):
        done = subprocess.run([str(kel_exe), *map(str, args)], capture_output=True, text=True,
                              timeout=300)
        if check_status is not None:
            assert done.returncode == check_status, done.stderr
        return done

    return run


MEASURED = ("seconds", "cpu_user_seconds", "cpu_system_seconds", "max_rss_bytes")


def without_seconds(row: dict) -> dict:
    """A JSON row of kel without what was measured of its call: its time, CPU seconds and peak
    resident set (everything else is deterministic)."""
    return {k: v for k, v in row.items() if k not in MEASURED}


def json_rows(path) -> list:
    """The rows of a JSONL file, without the metadata record that begins kel bench's files."""
    rows = [json.loads(line) for line in Path(path).read_text().splitlines() if line.strip()]
    return [row for row in rows if row.get("record") != "metadata"]


def python_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(BUILD / "python")
    return env


def wait_for_children(pid: int, what: str, tries: int = 500) -> None:
    """Waits (up to tries x 10 ms) until process `pid` has a child process; fails the test
    naming `what` when it never has one."""
    import time
    for _ in range(tries):
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            if f.read().split():
                return
        time.sleep(0.01)
    pytest.fail(f"the {what} started no child process")


@contextlib.contextmanager
def reaped(child):
    """The child process, killed and reaped at the end if it still runs (a failed check would
    otherwise leave it to the tests after, which look for child processes of theirs)."""
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def interrupted_script(call: str) -> str:
    """A Python program that prints "started", makes `call` (a line of Python using kel and
    sys.argv), and, interrupted with SIGINT, says whether any child process of it is left."""
    return (
        "import os, sys, kel\n"
        "print('started', flush=True)\n"
        "try:\n"
        f"    {call}\n"
        "    print('finished')\n"
        "except KeyboardInterrupt:\n"
        "    try:\n"
        "        os.waitpid(-1, os.WNOHANG)\n"
        "        print('children left')\n"
        "    except ChildProcessError:\n"
        "        print('interrupted, no children left')\n"
    )
