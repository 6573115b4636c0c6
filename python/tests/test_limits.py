# --timeout and --max-memory from Python: the same records as kel solve and kel bench, the
# same wording for bad values, and Ctrl-C or a failing callback leaving no child behind.
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kel
from conftest import (BUILD, WORKED_TRACK, ZERO, interrupted_script, json_rows, python_env,
                      reaped, wait_for_children, without_seconds)
from test_arguments import cli_message

FAKES = BUILD / "tests" / "host"
LOOP = FAKES / "libkel_fake_loop.so"
GREEDY = FAKES / "libkel_fake_greedy.so"
BIG_TRACK = "num_variables=2000,clauses_to_variables_permille=4200"
# The module needs more than 1K for this one (the least --max-memory takes).
HUNGRY_TRACK = "num_variables=100,clauses_to_variables_permille=4200"


def comparable(row: dict) -> dict:
    """The row without its measured time, also where the timeout message quotes it."""
    row = without_seconds(row)
    if row.get("error"):
        row["error"] = re.sub(r"\(\d+\.\d+ s\)", "(T s)", row["error"])
    return row


# (module or None, track, kel solve's limit options, kel.solve's keywords, outcome)
LIMITS = [
    (LOOP, WORKED_TRACK, ["--timeout", "0.3"], {"timeout": 0.3}, "timeout"),
    (None, HUNGRY_TRACK, ["--max-memory", "1K"], {"max_memory": "1K"}, "memory_limit"),
    (None, HUNGRY_TRACK, ["--max-memory", "1K"], {"max_memory": 1024}, "memory_limit"),
    (GREEDY, WORKED_TRACK, ["--max-memory", "8M"], {"max_memory": 8 << 20}, "memory_limit"),
    (None, BIG_TRACK, ["--max-memory", "2G", "--timeout", "60"],
     {"max_memory": "2G", "timeout": 60}, None),
]


@pytest.mark.parametrize("module,track,options,keywords,outcome", LIMITS)
def test_limits_give_kel_solves_record(run_kel, module, track, options, keywords, outcome):
    args = ["solve", "--seed", ZERO, "--track", track, "--json", *options]
    if module is not None:
        args += ["--module", module]
    done = run_kel(*args)
    expected = json.loads(done.stdout)
    assert (done.returncode == 7) == (outcome is not None), done.stderr  # 7: a limit
    result = kel.solve((ZERO, track), module=module, **keywords)
    assert comparable(result.row) == comparable(expected)
    assert result.outcome == expected["outcome"]
    if outcome is not None:
        assert result.outcome == outcome and result.model is None
    else:
        assert result.outcome in ("solved", "unknown")


def test_timeout_ends_the_call_and_python_goes_on():
    result = kel.solve((ZERO, WORKED_TRACK), module=LOOP, timeout=0.2)
    assert result.outcome == "timeout"
    assert result.seconds >= 0.2
    assert "did not end within its time" in result.error
    assert kel.solve((ZERO, WORKED_TRACK), timeout=30).outcome == "solved"


@pytest.mark.parametrize("module,track,options,keywords", [
    (LOOP, WORKED_TRACK, ["--timeout", "0.2"], {"timeout": 0.2}),
    (None, HUNGRY_TRACK, ["--max-memory", "1K"], {"max_memory": "1K"}),
])
def test_bench_limits_give_kel_bench_rows(run_kel, tmp_path, module, track, options, keywords):
    out = tmp_path / "limited.jsonl"
    args = ["bench", "--track", track, "--nonces", 4, "--jobs", 4, "--out", out, *options]
    if module is not None:
        args += ["--module", module]
    run_kel(*args, check_status=8)
    expected = [comparable(row) for row in json_rows(out)]
    results = kel.bench(track, 4, jobs=4, module=module, **keywords)
    assert [comparable(r.row) for r in results] == expected

    loaded = kel.load_jsonl(out)  # kel bench's own rows, limits and module_sha256 included
    assert [r.outcome for r in loaded] == [r.outcome for r in results]
    assert ("timeout" if module else "memory_limit") in {r.outcome for r in loaded}
    assert [r.module_sha256 for r in loaded] == [r.module_sha256 for r in results]
    assert all(re.fullmatch("[0-9a-f]{64}", r.module_sha256) for r in loaded)


def test_bench_has_kel_benchs_default_limits():
    settings = kel._runs.bench_settings(None, kel.DEFAULT_FUEL, None, None, None, 4)
    assert settings.timeout == kel.DEFAULT_BENCH_TIMEOUT
    memory = kel._kel._machine_memory()
    assert settings.max_memory == (memory // 4 if memory else None)
    assert kel._runs.settings(None, kel.DEFAULT_FUEL, None).timeout is None


# (kel's option, its bad value, the keyword of kel.solve, the same value in Python)
BAD_LIMITS = [
    ("--timeout", "0", "timeout", 0),
    ("--timeout", "-1.5", "timeout", -1.5),
    ("--timeout", "31536001", "timeout", 31536001),
    ("--timeout", "inf", "timeout", float("inf")),
    ("--max-memory", "2X", "max_memory", "2X"),
    ("--max-memory", "-5", "max_memory", -5),
    ("--max-memory", "100", "max_memory", 100),
    ("--max-memory", "16385G", "max_memory", "16385G"),
]


@pytest.mark.parametrize("option,text,keyword,value", BAD_LIMITS)
def test_bad_limits_have_the_cli_wording(run_kel, option, text, keyword, value):
    done = run_kel("solve", "--seed", ZERO, "--track", WORKED_TRACK, f"{option}={text}",
                   check_status=2)
    with pytest.raises(ValueError) as raised:
        kel.solve((ZERO, WORKED_TRACK), **{keyword: value})
    # The same words, with the keyword's name for the option's.
    assert str(raised.value).replace(keyword, option) == cli_message(done)
    with pytest.raises(ValueError):
        kel.bench(WORKED_TRACK, 1, **{keyword: value})


@pytest.mark.parametrize("keywords", [
    {"timeout": "1"}, {"timeout": True}, {"max_memory": 1.5}, {"max_memory": False},
])
def test_limits_of_the_wrong_type_raise_type_error(keywords):
    with pytest.raises(TypeError, match=next(iter(keywords))):
        kel.solve((ZERO, WORKED_TRACK), **keywords)


def test_failing_callback_stops_the_bench_and_kills_its_children():
    seen = []

    def on_result(result):
        seen.append(result)
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        kel.bench(WORKED_TRACK, 6, jobs=3, module=LOOP, timeout=0.3, on_result=on_result)
    assert len(seen) == 1 and seen[0].outcome == "timeout"
    with pytest.raises(ChildProcessError):  # the two other children are killed and reaped
        os.waitpid(-1, os.WNOHANG)


def test_on_result_sees_every_call_as_it_finishes():
    seen = []
    results = kel.bench((30, 4000), 8, jobs=3, on_result=seen.append)
    assert sorted(r.nonce for r in seen) == list(range(8))
    assert [r.nonce for r in results] == list(range(8))
    with pytest.raises(TypeError, match="on_result"):
        kel.bench((30, 4000), 1, on_result=42)


# A solve of a module that never ends, interrupted with SIGINT: KeyboardInterrupt reaches
# Python and the child is gone.
INTERRUPTED_SOLVE = interrupted_script("kel.solve((bytes(32), (10, 1000)), module=sys.argv[1])")


def test_ctrl_c_interrupts_a_solve_cleanly():
    with reaped(subprocess.Popen([sys.executable, "-c", INTERRUPTED_SOLVE, str(LOOP)],
                                 stdout=subprocess.PIPE, text=True, env=python_env())) as child:
        assert child.stdout.readline().strip() == "started"
        wait_for_children(child.pid, "solve")
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    assert out.strip() == "interrupted, no children left"
    assert child.returncode == 0


def test_solves_from_many_threads_leave_ctrl_c_to_python():
    # Each run of the scheduler takes SIGINT over and gives it back; runs from several threads
    # at once must not give back each other's handler.
    from concurrent.futures import ThreadPoolExecutor
    challenges = [(ZERO, (n, 4000)) for n in range(20, 200, 10)]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(kel.solve, challenges * 3))
    assert all(r.outcome in ("solved", "unknown") for r in results)
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)  # the handler raises at once; this is never reached


# A bench whose children, and only they, get a signal (as when a cluster's scheduler stops a
# job): like kel bench, the run stops as if Python had got the signal, and no call ended that
# way becomes a "crashed" result.
CHILDREN_STOPPED = textwrap.dedent("""
    import sys, kel
    print("started", flush=True)
    try:
        kel.bench((300, 4200), 100000, jobs=2,
                  on_result=lambda r: print(r.outcome, flush=True))
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
""")


@pytest.mark.parametrize("stop,lines_end,status", [
    (signal.SIGINT, "interrupted", 0),
    (signal.SIGTERM, None, -signal.SIGTERM),
])
def test_children_stopped_from_outside_stop_the_bench(stop, lines_end, status):
    child = subprocess.Popen([sys.executable, "-c", CHILDREN_STOPPED], stdout=subprocess.PIPE,
                             text=True, env=python_env())
    assert child.stdout.readline().strip() == "started"
    assert child.stdout.readline().strip() in ("solved", "unknown")  # the bench runs
    for _ in range(500):
        try:
            with open(f"/proc/{child.pid}/task/{child.pid}/children") as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), stop)
                    except ProcessLookupError:
                        pass  # it had just ended
        except FileNotFoundError:
            break  # the interpreter has ended
        if child.poll() is not None:
            break
        time.sleep(0.01)
    if child.poll() is None:
        child.kill()
        child.communicate()
        pytest.fail("the bench went on after its children were stopped")
    out, _ = child.communicate(timeout=60)
    lines = out.split()
    assert "crashed" not in lines
    assert "finished" not in lines
    if lines_end is not None:
        assert lines[-1] == lines_end
    assert child.returncode == status


TOO_LARGE = "p cnf 2147483647 1\n1 0\n"  # 23 bytes whose every report takes 2 GiB
WIDE_TRACK = "num_variables=4194304,clauses_to_variables_permille=1000"  # 4 MiB reports


# (kel's command, kel's options, the Python call; what kel names the formula by, what Python
# names it by): a formula or track whose report (one byte per variable) exceeds the calls'
# memory limit is refused before any call, in kel's words.
TOO_LARGE_CASES = [
    ("solve", ["--max-memory", "2M"], lambda cnf: kel.solve(kel.Formula.from_dimacs(cnf),
                                                             max_memory="2M"), True),
    ("solve", ["--track", WIDE_TRACK, "--max-memory", "1M"],
     lambda cnf: kel.solve((ZERO, WIDE_TRACK), max_memory="1M"), False),
    ("bench", ["--track", WIDE_TRACK, "--nonces", "3", "--max-memory", "1M"],
     lambda cnf: kel.bench(WIDE_TRACK, 3, jobs=2, max_memory="1M"), False),
]


@pytest.mark.parametrize("command,options,call,from_file", TOO_LARGE_CASES)
def test_a_report_larger_than_the_memory_limit_is_refused_as_kel_refuses_it(
        run_kel, tmp_path, command, options, call, from_file):
    cnf = tmp_path / "too-large.cnf"
    cnf.write_text(TOO_LARGE)
    args = [command, *options]
    if from_file:
        args += ["--cnf", cnf]
    if command == "bench":
        args += ["--out", tmp_path / "rows.jsonl"]
    else:
        args += ["--seed", ZERO] if not from_file else []
    done = run_kel(*args, check_status=3)
    expected = cli_message(done)
    assert "too large for the memory" in expected
    before = set(os.listdir(tmp_path))
    with pytest.raises(kel.ArgumentError) as raised:
        call(cnf)
    assert set(os.listdir(tmp_path)) == before
    # kel names the file (relative to its working folder when that is shorter); Python names
    # "the formula" (it may not have come from a file).
    if from_file:
        shown_path, _, reason = expected.partition(": too large for the memory")
        assert os.path.samefile(shown_path, cnf), shown_path
        assert str(raised.value) == "the formula: too large for the memory" + reason
    else:
        assert str(raised.value) == expected


def test_sweep_refuses_a_track_larger_than_the_calls_memory(tmp_path):
    out = tmp_path / "sweep.jsonl"
    done = subprocess.run([sys.executable, "-m", "kel", "sweep", "--num-variables", "4194304",
                           "--permille", "1000", "--nonces", "2", "--max-memory", "1M",
                           "--out", str(out), "--quiet"],
                          capture_output=True, text=True, env=python_env(), timeout=120)
    assert done.returncode == 2, done.stderr
    assert "the track num_variables=4194304,clauses_to_variables_permille=1000: too large for "\
           "the memory" in done.stderr
    assert not out.exists()
