# kel.solve against `kel solve --json`: the same child call, the same record.
import json

import pytest

import kel
from conftest import BUILD, WORKED_TRACK, ZERO, without_seconds

WORKED_MODEL = [-1, 2, 3, -4, 5, -6, 7, -8, -9, 10]
ONES = "ff" * 32

# (seed, track, fuel or None, hyperparameters or None, module file or None, outcome)
CASES = [
    (ZERO, WORKED_TRACK, None, None, None, "solved"),
    (ZERO, WORKED_TRACK, 100, None, None, "out_of_fuel"),
    (ZERO, WORKED_TRACK, None, None, "libfilter_sat_unmetered.so", "solved"),
    (ZERO, WORKED_TRACK, None, '{"flips": ', None, "error"),
    (ONES, "num_variables=100,clauses_to_variables_permille=4200", None, "{}", None, None),
    (ZERO, "num_variables=2,clauses_to_variables_permille=1000", None, None, None, None),
    (ONES, "num_variables=300,clauses_to_variables_permille=5000", 200000, None, None, None),
]


@pytest.mark.parametrize("seed,track,fuel,hyperparameters,module,outcome", CASES)
def test_solve_equals_kel_solve(run_kel, seed, track, fuel, hyperparameters, module, outcome):
    args = ["solve", "--seed", seed, "--track", track, "--json"]
    if fuel is not None:
        args += ["--fuel", fuel]
    if hyperparameters is not None:
        args += ["--hyperparameters", hyperparameters]
    if module is not None:
        args += ["--module", BUILD / module]
    expected = json.loads(run_kel(*args).stdout)

    n, permille = (int(part.split("=")[1]) for part in track.split(","))
    result = kel.solve(kel.generate(seed, n, permille), fuel=fuel or kel.DEFAULT_FUEL,
                       hyperparameters=hyperparameters,
                       module=None if module is None else BUILD / module)
    assert without_seconds(result.row) == without_seconds(expected)
    if outcome is not None:
        assert result.outcome == outcome


def test_worked_example_model():
    result = kel.solve(kel.generate(bytes(32), 10, 1000))
    assert result.outcome == "solved"
    assert result.model == WORKED_MODEL
    assert result.reports == 2
    assert result.fuel_used + result.fuel_remaining == kel.DEFAULT_FUEL
    assert result.memory.current == 0 and result.memory.peak > 0
    assert result.seconds > 0


def test_seed_and_track_forms_give_one_result():
    by_formula = kel.solve(kel.generate(bytes(32), 10, 1000))
    for challenge in [(bytes(32), WORKED_TRACK), (ZERO, (10, 1000)), (bytearray(32), (10, 1000))]:
        result = kel.solve(challenge)
        assert without_seconds(result.row) == without_seconds(by_formula.row)


def test_result_carries_the_cpu_seconds_and_resident_set_of_its_child():
    result = kel.solve(kel.generate(bytes(32), 10, 1000))
    assert result.cpu_user_seconds >= 0 and result.cpu_system_seconds >= 0
    assert result.max_rss_bytes > 0
    assert result.max_rss_bytes == result.row["max_rss_bytes"]


def test_fuel_stop_is_an_outcome_and_python_goes_on():
    formula = kel.generate(bytes(32), 10, 1000)
    stopped = kel.solve(formula, fuel=100)
    assert stopped.outcome == "out_of_fuel"
    assert stopped.signature is not None and stopped.model is None
    # The same process makes the next call.
    assert kel.solve(formula).model == WORKED_MODEL


def test_dict_hyperparameters_are_sent_as_json(run_kel):
    expected = json.loads(run_kel("solve", "--seed", ZERO, "--track", WORKED_TRACK, "--json",
                                  "--hyperparameters", '{"unknown_key": 1}').stdout)
    result = kel.solve((ZERO, WORKED_TRACK), hyperparameters={"unknown_key": 1})
    assert without_seconds(result.row) == without_seconds(expected)


def test_module_that_does_not_load_raises_oserror(tmp_path):
    not_a_module = tmp_path / "empty.so"
    not_a_module.write_bytes(b"")
    with pytest.raises(OSError, match="cannot load the module"):
        kel.solve((ZERO, WORKED_TRACK), module=not_a_module)


def test_extension_exports_only_the_allocator_entries_and_its_init():
    import subprocess
    so = kel._kel.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", so], capture_output=True, text=True,
                         check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == sorted(["PyInit__kel", "shared_alloc", "shared_alloc_zeroed",
                            "shared_realloc", "shared_dealloc", "shared_alloc_failure"])


def test_other_threads_run_while_a_child_solves():
    # A formula with biased signs passes the filter and keeps the child busy for a while.
    import random
    import threading
    import time
    rng = random.Random(1)
    n = 36000
    formula = kel.Formula([[rng.randint(1, n) * (1 if rng.random() < 0.6 else -1)
                            for _ in range(3)] for _ in range(151200)], n)
    assert formula.passes_filter()
    finished = []
    worker = threading.Thread(target=lambda: finished.append(kel.solve(formula)))
    last, longest = time.monotonic(), 0.0
    worker.start()
    while worker.is_alive():
        now = time.monotonic()
        longest, last = max(longest, now - last), now
    worker.join()
    (result,) = finished
    assert result.seconds > 0.05
    # With the GIL held by the call, this thread would stand still for the whole call.
    assert longest < result.seconds / 2


# Misbehaving modules of the host's tests: the same record as kel solve, and Python goes on.
@pytest.mark.parametrize("variant", ["crash", "wrong", "short", "many", "exit87"])
def test_misbehaving_module_gives_kel_solves_record(run_kel, variant):
    module = BUILD / "tests" / "host" / f"libkel_fake_{variant}.so"
    done = run_kel("solve", "--seed", ZERO, "--track", WORKED_TRACK, "--json", "--module", module)
    expected = json.loads(done.stdout)
    result = kel.solve((ZERO, WORKED_TRACK), module=module)
    assert without_seconds(result.row) == without_seconds(expected)
    assert result.outcome in ("crashed", "error", "out_of_fuel")


def test_module_without_help_raises_oserror_like_kel_exits_4(run_kel):
    module = BUILD / "tests" / "host" / "libkel_fake_no_help.so"
    done = run_kel("solve", "--seed", ZERO, "--track", WORKED_TRACK, "--module", module,
                   check_status=4)
    with pytest.raises(OSError) as raised:
        kel.solve((ZERO, WORKED_TRACK), module=module)
    assert f"kel: {raised.value}" in done.stderr.splitlines()
