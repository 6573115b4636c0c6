"""Satisfiability labels of a complete solver (Debian's cadical, run as a program on each
challenge's DIMACS file): `python3 -m kel label` adds "satisfiable": true, false or null (the
solver gave no answer) to every row of a JSONL file of kel bench --out or python3 -m kel sweep."""

import json
import os
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

CADICAL = "cadical"
SATISFIABLE, UNSATISFIABLE = 10, 20  # the exit statuses of a SAT competition solver


def find_solver(program=CADICAL) -> str:
    path = shutil.which(program)
    if path is None:
        raise FileNotFoundError(2, f"no complete solver '{program}' on PATH (Debian's package "
                                   "cadical; scripts/deps installs it)", program)
    return path


def satisfiable(formula, solver: str, timeout=None):
    """True, False, or None when the solver gives no verdict within `timeout` seconds."""
    with tempfile.TemporaryDirectory(prefix="kel-label-") as folder:
        cnf = os.path.join(folder, "challenge.cnf")
        formula.to_dimacs(cnf)
        try:
            done = subprocess.run([solver, "-q", "-n", cnf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
    if done.returncode == SATISFIABLE:
        return True
    if done.returncode == UNSATISFIABLE:
        return False
    if done.returncode == 0:
        return None  # no verdict (a limit of the solver)
    raise RuntimeError(f"{solver} failed on a challenge (exit status {done.returncode}): "
                       f"{done.stderr.decode(errors='replace').strip()}")


def label_rows(path, out, jobs=None, timeout=None, program=CADICAL) -> dict:
    """Writes the rows of `path` to `out`, each with "satisfiable" (rows labelled before keep
    their label); returns the counts {True: n, False: n, None: n}."""
    from . import _kel
    from ._result import read_rows
    solver = find_solver(program)
    metadata: list = []  # the run's metadata record, kept first in `out`
    rows = [row for _, row in read_rows(path, metadata)]
    for i, row in enumerate(rows):
        if not isinstance(row.get("seed"), str) or not isinstance(row.get("track"), str):
            raise ValueError(f"{os.fspath(path)}: row {i + 1} has no seed and track to rebuild "
                             "its challenge from")

    def label(row):
        if row.get("satisfiable") is not None:
            return row["satisfiable"]
        return satisfiable(_kel._generate(row["seed"], row["track"]), solver, timeout)

    with ThreadPoolExecutor(max_workers=jobs or os.cpu_count()) as pool:
        labels = list(pool.map(label, rows))
    counts = {True: 0, False: 0, None: 0}
    tmp = os.fspath(out) + ".partial"
    with open(tmp, "w", encoding="utf-8") as f:
        for record in metadata:
            f.write(json.dumps(record, separators=(",", ":")) + "\n")
        for row, value in zip(rows, labels):
            row["satisfiable"] = value
            counts[value] += 1
            f.write(json.dumps(row, separators=(",", ":")) + "\n")
    os.replace(tmp, out)
    return counts
