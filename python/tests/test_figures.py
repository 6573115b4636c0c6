# The pictures that compare runs (python3 -m kel plot --kind cactus|scatter|fuel|transition),
# their numbers against kel compare's, and the satisfiability labels of the complete solver.
import json
import subprocess
import sys

import pytest

import kel
from kel import figures, label, plot
from conftest import BUILD, json_rows, python_env

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
TRACK = "num_variables=30,clauses_to_variables_permille=4200"


def run_module(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kel", *map(str, args)], capture_output=True,
                          text=True, env=python_env(), cwd=cwd, timeout=300)


@pytest.fixture(scope="module")
def runs(tmp_path_factory, run_kel):
    """a: the full budget; b: half the largest fuel a solved call of a used (so some calls
    that a solved run out in b); two: both modules side by side in one file."""
    d = tmp_path_factory.mktemp("figures")
    run_kel("bench", "--track", TRACK, "--nonces", 200, "--out", d / "a.jsonl", check_status=0)
    most = max(r["fuel_used"] for r in json_rows(d / "a.jsonl") if r["outcome"] == "solved")
    run_kel("bench", "--track", TRACK, "--nonces", 200, "--fuel", most // 2, "--out",
            d / "b.jsonl", check_status=0)
    run_kel("bench", "--track", TRACK, "--nonces", 50, "--module", BUILD / "libfilter_sat.so",
            "--module", BUILD / "libfilter_sat_unmetered.so", "--out", d / "two.jsonl",
            check_status=0)
    return d


@pytest.mark.parametrize("kind", ["cactus", "scatter", "fuel"])
def test_each_kind_draws_a_png(runs, kind):
    done = run_module("plot", "--kind", kind, "a.jsonl", "b.jsonl", "-o", f"{kind}.png",
                      cwd=runs)
    assert done.returncode == 0, done.stderr
    assert (runs / f"{kind}.png").read_bytes().startswith(PNG_MAGIC)


def test_the_scatter_classes_are_kel_compare_counts(runs, run_kel):
    a, b = figures.load_runs([runs / "a.jsonl", runs / "b.jsonl"])
    classes = {}
    for _, _, sa, sb in figures.scatter_pairs(a, b):
        classes[(sa, sb)] = classes.get((sa, sb), 0) + 1
    (c,) = json.loads(run_kel("compare", runs / "a.jsonl", runs / "b.jsonl", "--format", "json",
                              check_status=0).stdout)
    assert c["only_a"] > 0
    assert (classes.get((True, True), 0), classes.get((True, False), 0),
            classes.get((False, True), 0), classes.get((False, False), 0)) == \
        (c["both"], c["only_a"], c["only_b"], c["neither"])


def test_cactus_counts_the_solved_rows(runs):
    (a,) = figures.load_runs([runs / "a.jsonl"])
    solved = [r for r in json_rows(runs / "a.jsonl") if r["outcome"] == "solved"]
    assert len(a.solved_values("fuel_used")) == len(solved)
    assert a.solved_values("fuel_used") == sorted(r["fuel_used"] for r in solved)


def test_a_file_of_two_modules_is_two_runs_and_draws_every_kind(runs):
    two = figures.load_runs([runs / "two.jsonl"])
    assert [r.module.split(" ")[0] for r in two] == ["libfilter_sat.so",
                                                      "libfilter_sat_unmetered.so"]
    for kind in ("transition", "cactus", "scatter", "fuel"):
        done = run_module("plot", "--kind", kind, "two.jsonl", "-o", f"two-{kind}.png", cwd=runs)
        assert done.returncode == 0, (kind, done.stderr)
    assert set(plot.collect_modules([runs / "two.jsonl"])) == {r.module for r in two}


def test_a_scatter_of_three_runs_names_them(runs):
    done = run_module("plot", "--kind", "scatter", "a.jsonl", "b.jsonl", "two.jsonl", "-o",
                      "x.png", cwd=runs)
    assert done.returncode == 2
    assert "compares two runs; the files hold 4" in done.stderr


@pytest.mark.parametrize("successes,n,low,high", [
    # Wilson score intervals at z = 1.96, from the closed form by hand.
    (0, 10, 0.0, 0.2775), (5, 10, 0.2366, 0.7634), (10, 10, 0.7225, 1.0), (50, 200, 0.1951, 0.3143),
])
def test_wilson_band(successes, n, low, high):
    lo, hi = figures.wilson(successes, n)
    assert (round(lo, 4), round(hi, 4)) == (low, high)


def test_labels_of_the_complete_solver_agree_with_the_module(tmp_path, run_kel):
    # Dense formulas of few variables: most are unsatisfiable; sparse ones satisfiable.
    out = tmp_path / "mixed.jsonl"
    for permille in (2000, 8000):
        part = tmp_path / f"{permille}.jsonl"
        run_kel("bench", "--track", f"num_variables=20,clauses_to_variables_permille={permille}",
                "--nonces", 40, "--out", part, check_status=0)
        with open(out, "a") as f:  # the rows of both runs, as a sweep's file holds them
            f.write("".join(json.dumps(row) + "\n" for row in json_rows(part)))
    done = run_module("label", out, "-o", tmp_path / "labelled.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = json_rows(tmp_path / "labelled.jsonl")
    assert len(rows) == 80
    assert all(r["satisfiable"] in (True, False) for r in rows)
    # A challenge the module solved has a satisfying assignment: the solver must agree.
    assert all(r["satisfiable"] for r in rows if r["outcome"] == "solved")
    dense = [r for r in rows if r["track"].endswith("=8000")]
    sparse = [r for r in rows if r["track"].endswith("=2000")]
    assert sum(not r["satisfiable"] for r in dense) > 20
    assert sum(r["satisfiable"] for r in sparse) > 20
    # The transition's points count them.
    points = plot.collect([tmp_path / "labelled.jsonl"])
    assert sum(p.labelled for p in points.values()) == 80
    assert sum(p.satisfiable for p in points.values()) == sum(r["satisfiable"] for r in rows)
    assert sum(p.solved_satisfiable for p in points.values()) == \
        sum(r["outcome"] == "solved" for r in rows)
    # One bench file labelled keeps its metadata record first, which its rows still agree with.
    one = tmp_path / "2000.jsonl"
    done = run_module("label", one, "-o", tmp_path / "one-labelled.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    labelled = kel.load_jsonl(tmp_path / "one-labelled.jsonl")
    assert labelled.metadata == kel.load_jsonl(one).metadata and len(labelled) == 40


def test_a_missing_solver_is_named(tmp_path, run_kel):
    run_kel("bench", "--track", TRACK, "--nonces", 2, "--out", tmp_path / "r.jsonl",
            check_status=0)
    done = run_module("label", "r.jsonl", "-o", "l.jsonl", "--solver", "no-such-solver",
                      cwd=tmp_path)
    assert done.returncode == 3
    assert "no complete solver 'no-such-solver'" in done.stderr
    assert label.find_solver().endswith("cadical")
