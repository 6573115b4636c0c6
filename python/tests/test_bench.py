# kel.bench against `kel bench --out`, kel.load_jsonl, and Ctrl-C in the middle of a bench.
import os
import signal
import subprocess
import sys

import pytest

import kel
from conftest import (ZERO, interrupted_script, json_rows, python_env, reaped,
                      wait_for_children, without_seconds)

BASE = "ab" * 32


@pytest.mark.parametrize("track,nonces,seed,fuel", [
    ("num_variables=50,clauses_to_variables_permille=4200", 40, ZERO, None),
    ("num_variables=120,clauses_to_variables_permille=3800", 25, BASE, None),
    ("num_variables=200,clauses_to_variables_permille=4300", 12, BASE, 100000),
])
def test_bench_equals_kel_bench_out(run_kel, tmp_path, track, nonces, seed, fuel):
    out = tmp_path / "run.jsonl"
    args = ["bench", "--track", track, "--nonces", nonces, "--seed", seed, "--jobs", 4,
            "--out", out]
    if fuel:
        args += ["--fuel", fuel]
    run_kel(*args, check_status=0)
    expected = [without_seconds(row) for row in json_rows(out)]

    results = kel.bench(track, nonces, jobs=3, seed=seed, fuel=fuel or kel.DEFAULT_FUEL)
    assert [without_seconds(r.row) for r in results] == expected
    for r in results:
        assert r.passes_filter == kel.generate(r.seed, *track_numbers(track)).passes_filter()

    loaded = kel.load_jsonl(out)
    assert [r.model for r in loaded] == [r.model for r in results]
    assert [r.outcome for r in loaded] == [r.outcome for r in results]
    assert [r.signature for r in loaded] == [r.signature for r in results]


def track_numbers(track):
    return [int(part.split("=")[1]) for part in track.split(",")]


def test_bench_of_chosen_nonces_keeps_their_order():
    track = "num_variables=40,clauses_to_variables_permille=4000"
    picked = kel.bench(track, (n for n in [7, 3, 11]), jobs=2)
    assert [r.nonce for r in picked] == [7, 3, 11]
    full = {r.nonce: r for r in kel.bench(track, 12, jobs=5)}
    for r in picked:
        assert without_seconds(r.row) == without_seconds(full[r.nonce].row)
    assert kel.bench(track, 0) == []


def test_bench_models_satisfy_their_formulas():
    track = (60, 3500)
    results = kel.bench(track, 30)
    assert any(r.solved for r in results)
    for r in results:
        if r.solved:
            assert kel.generate(r.seed, *track).satisfied_by(r.model)


def test_bench_with_a_module_that_does_not_load_raises(tmp_path):
    bogus = tmp_path / "bogus.so"
    bogus.write_text("not a library")
    with pytest.raises(OSError, match="cannot load the module"):
        kel.bench((10, 1000), 3, module=bogus)


@pytest.mark.parametrize("text, reason", [
    ('{"outcome": "solved"}\n', r'bad.jsonl:1: the member "seed" is missing'),
    ("\n[1]\n", r"bad.jsonl:2: not a JSON object"),
    ('{"a":' + "[" * 300000 + "\n", r"bad.jsonl:1: nested more than 4 levels deep"),
    ('{"nonce": 3, not json\n', r"bad.jsonl:1: not JSON: "),
])
def test_load_jsonl_names_the_bad_line(tmp_path, text, reason):
    path = tmp_path / "bad.jsonl"
    path.write_text(text)
    with pytest.raises(ValueError, match=reason):
        kel.load_jsonl(path)


def test_load_jsonl_refuses_a_member_named_twice(run_kel, tmp_path):
    """kel verify and kel summarize refuse such a row; kel.load_jsonl used to take the last."""
    out = tmp_path / "run.jsonl"
    run_kel("bench", "--track", "num_variables=10,clauses_to_variables_permille=1000",
            "--nonces", "1", "--out", out, check_status=0)
    line = out.read_text().splitlines()[-1]  # the row, after the run's metadata record
    assert len(kel.load_jsonl(out)) == 1
    path = tmp_path / "twice.jsonl"
    path.write_text(line[:-1] + ',"outcome":"error"}\n')
    with pytest.raises(ValueError, match=r"twice.jsonl:1: the member 'outcome' appears twice"):
        kel.load_jsonl(path)


def test_load_jsonl_reads_and_checks_the_runs_metadata(run_kel, tmp_path):
    out = tmp_path / "run.jsonl"
    run_kel("bench", "--track", "num_variables=20,clauses_to_variables_permille=4200",
            "--nonces", 4, "--jobs", 2, "--hyperparameters", "{}", "--out", out, check_status=0)
    loaded = kel.load_jsonl(out)
    assert len(loaded) == 4
    metadata = loaded.metadata
    assert metadata["record"] == "metadata" and metadata["nonces"] == 4
    assert metadata["hyperparameters"] == "{}" and metadata["jobs"] == 2
    assert [m["sha256"] for m in metadata["modules"]] == [loaded[0].module_sha256]
    assert metadata["modules"][0]["provenance"] == loaded[0].row["module_provenance"]
    assert metadata["command_line"][1:3] == ["bench", "--track"]

    lines = out.read_text().splitlines()
    bad = tmp_path / "bad.jsonl"
    cases = [
        ("after a row", [lines[1], lines[0]] + lines[2:],
         r"bad.jsonl:2: a metadata record that is not the first"),
        ("twice", [lines[0]] + lines,
         r"bad.jsonl:2: a metadata record that is not the first"),
        ("another module", [lines[0].replace(metadata["modules"][0]["sha256"], "0" * 64)] + lines[1:],
         r"bad.jsonl:2: its module 'libfilter_sat.so' .* is not among those of its file's metadata"),
        ("other hyperparameters", [lines[0].replace('"hyperparameters":"{}"',
                                                    '"hyperparameters":null')] + lines[1:],
         r"bad.jsonl:2: its hyperparameters or limits are not those of its file's metadata"),
        ("a newer format", [lines[0].replace('"format":1', '"format":2')] + lines[1:],
         r"bad.jsonl:1: the metadata is of format 2, newer than this kel reads \(1\)"),
        ("a member missing", [lines[0].replace('"kernel":', '"kernel_":')] + lines[1:],
         r"bad.jsonl:1: the metadata lacks the member \"kernel\""),
    ]
    for name, text, message in cases:
        bad.write_text("\n".join(text) + "\n")
        with pytest.raises(ValueError, match=message):
            kel.load_jsonl(bad)
    # Rows without a metadata record (an older kel's) are read as they were.
    bad.write_text("\n".join(lines[1:]) + "\n")
    older = kel.load_jsonl(bad)
    assert older.metadata is None and len(older) == 4


def test_to_dataframe_or_a_clear_import_error():
    results = kel.bench((20, 4000), 5)
    try:
        import pandas  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="needs pandas"):
            results.to_dataframe()
    else:
        frame = results.to_dataframe()
        assert list(frame["nonce"]) == [0, 1, 2, 3, 4]
        assert list(frame["outcome"]) == [r.outcome for r in results]


# A long bench in a child interpreter, interrupted with SIGINT once its children run: the
# interpreter gets KeyboardInterrupt and no child process of it is left.
INTERRUPTED = interrupted_script("kel.bench((2000, 4200), 100000, jobs=4)")


def test_ctrl_c_interrupts_a_bench_cleanly():
    with reaped(subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                                 text=True, env=python_env())) as child:
        assert child.stdout.readline().strip() == "started"
        wait_for_children(child.pid, "bench", tries=200)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    assert out.strip() == "interrupted, no children left"
    assert child.returncode == 0


# A Ctrl-C as a bench ends (here from the callback of its last call, while the run still holds
# SIGINT) is not lost: it reaches Python's handler, and KeyboardInterrupt follows the run.
LATE_CTRL_C = """
import os, signal, sys, kel
nonces, jobs = int(sys.argv[1]), int(sys.argv[2])
def on_result(result):
    if result.nonce == nonces - 1:
        os.kill(os.getpid(), signal.SIGINT)
try:
    kel.bench((10, 1000), nonces, jobs=jobs, on_result=on_result)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("nonces,jobs", [(1, 1), (3, 2)])
def test_ctrl_c_as_a_bench_ends_is_not_lost(nonces, jobs):
    done = subprocess.run([sys.executable, "-c", LATE_CTRL_C, str(nonces), str(jobs)],
                          capture_output=True, text=True, env=python_env(), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "interrupted"


def test_bench_calls_are_forked_from_the_fork_server_not_from_python():
    """Each call's child is forked from a small process of kel's own, not from a copy of the
    interpreter: the children of this process during a bench are that program."""
    seen = set()

    def on_result(result):
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/children") as f:
                for pid in f.read().split():
                    seen.add(os.path.basename(os.readlink(f"/proc/{pid}/exe")))

    results = kel.bench((10, 1000), 6, jobs=2, on_result=on_result)
    assert len(results) == 6
    assert seen == {"kel-fork-server"}


# A run started from a run's on_result callback would wait for ever on the first one (with
# SIGINT and SIGTERM blocked): it is refused with a clear error, and the outer run stops.
NESTED = """
import kel
def nested(result):
    {call}
try:
    kel.bench((10, 1000), 3, jobs=1, on_result=nested)
except RuntimeError as e:
    print("refused:", e)
print(len(kel.bench((10, 1000), 2, jobs=1)), "after")
"""


@pytest.mark.parametrize("call", [
    "kel.solve(kel.generate(bytes(32), 10, 1000))",
    "kel.bench((10, 1000), 2, jobs=1)",
])
def test_a_run_from_on_result_is_refused(call):
    child = subprocess.Popen([sys.executable, "-c", NESTED.format(call=call)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=python_env())
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the nested run still waits after 60 s")
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("refused: kel.solve and kel.bench cannot be called while a run "
                               "is going (from its on_result callback)"), out
    assert lines[1] == "2 after"
