# kel.Formula: clauses, DIMACS through the host's reader and writer, the balance filter, and
# the check of a model.
import json
import math

import pytest

import kel
from conftest import without_seconds

SEED = bytes(range(32))


@pytest.mark.parametrize("n,permille", [(10, 1000), (50, 4270), (200, 3000), (7, 0)])
def test_formula_round_trips_through_dimacs(tmp_path, n, permille):
    formula = kel.generate(SEED, n, permille)
    path = tmp_path / "f.cnf"
    formula.to_dimacs(path)
    read = kel.Formula.from_dimacs(path)
    assert read.clauses == formula.clauses
    assert read.num_variables == formula.num_variables == n
    assert read.seed == formula.seed == SEED
    assert read.num_clauses == n * permille // 1000
    # The same challenge: the same record but for where it came from.
    a, b = kel.solve(formula).row, kel.solve(read).row
    assert a.pop("track") == formula.track and b.pop("cnf") == str(path)
    assert without_seconds(a) == without_seconds(b)


def test_written_dimacs_is_what_kel_solve_reads(run_kel, tmp_path):
    formula = kel.generate(SEED, 50, 4000)
    path = tmp_path / "f.cnf"
    formula.to_dimacs(path)
    expected = json.loads(run_kel("solve", "--cnf", path, "--json").stdout)
    assert without_seconds(kel.solve(kel.Formula.from_dimacs(path)).row) == \
        without_seconds(expected)


def test_dimacs_in_the_satlib_form_is_read(tmp_path):
    path = tmp_path / "satlib.cnf"
    path.write_bytes(b"c SATLIB style\r\np cnf 3 2\r\n1\t-2 0\r\n2 3\n 0\n%\n0\n")
    formula = kel.Formula.from_dimacs(path)
    assert formula.clauses == [[1, -2], [2, 3]]
    assert formula.seed == bytes(32)
    assert formula.num_variables == 3


def test_malformed_dimacs_has_the_cli_wording(run_kel, tmp_path):
    path = tmp_path / "bad.cnf"
    path.write_text("p cnf 2 1\n1 3 0\n")
    done = run_kel("solve", "--cnf", path, check_status=3)
    with pytest.raises(ValueError) as read:
        kel.Formula.from_dimacs(path)
    assert "kel: " + str(read.value) in done.stderr.splitlines()
    assert "out of range" in str(read.value)


def test_missing_dimacs_file_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        kel.Formula.from_dimacs(tmp_path / "nothing.cnf")


def test_unwritable_dimacs_path_is_oserror(tmp_path):
    with pytest.raises(OSError, match=r"no-such-folder/f\.cnf: cannot open"):
        kel.generate(SEED, 5, 1000).to_dimacs(tmp_path / "no-such-folder" / "f.cnf")


# (clauses, literal_balance, passes_filter): the solver's worked values.
BALANCE_CASES = [
    ([[1, 2, 3], [-4, 5, 6]], 2.0, True),
    ([[1, -2], [3, -4]], 0.0, False),
    ([[1, 2, 3]], 3.0, True),
    ([], math.nan, True),
]


@pytest.mark.parametrize("clauses,balance,passes", BALANCE_CASES)
def test_literal_balance_and_filter(clauses, balance, passes):
    formula = kel.Formula(clauses)
    if math.isnan(balance):
        assert math.isnan(formula.literal_balance())
    else:
        assert formula.literal_balance() == balance
    assert formula.passes_filter() is passes


def test_filter_threshold_and_generated_balance():
    assert kel.BALANCE_THRESHOLD == 0.022287286818027496337890625
    # The worked challenge: balance 0.2 in single precision.
    assert kel.generate(bytes(32), 10, 1000).literal_balance() == 0.20000000298023224


def test_skipped_formula_is_reported_unknown_with_one_report():
    formula = kel.Formula([[1, -2], [3, -4]])
    result = kel.solve(formula)
    assert (result.outcome, result.reports, result.passes_filter) == ("unknown", 1, False)


def test_satisfied_by_checks_every_clause():
    formula = kel.generate(bytes(32), 10, 1000)
    model = [-1, 2, 3, -4, 5, -6, 7, -8, -9, 10]
    assert formula.satisfied_by(model)
    assert formula.satisfied_by(list(reversed(model)))  # any order
    # Variable 10 false leaves [10, 6, 4] unsatisfied (6 and 4 are false).
    broken = [-10 if v == 10 else v for v in model]
    assert not formula.satisfied_by(broken)


@pytest.mark.parametrize("model,words", [
    ([1, 2], "no value to variable 3"),
    ([1, 1, 2, 3], "variable 1 twice"),
    ([1, 2, 0], "literal 0"),
    ([1, 2, 4], "literal 4"),
])
def test_malformed_model_raises(model, words):
    with pytest.raises(ValueError, match=words):
        kel.Formula([[1, 2, 3]]).satisfied_by(model)


@pytest.mark.parametrize("clauses,num_variables,words", [
    ([[1, 0]], None, "literal 0 is out of range"),
    ([[1, -5]], 4, "literal -5 is out of range"),
    ([[1]], 2**31, "fit 32-bit literals"),
])
def test_bad_clauses_raise(clauses, num_variables, words):
    with pytest.raises(ValueError, match=words):
        kel.Formula(clauses, num_variables)


def test_formula_from_clauses_solves_like_its_dimacs(tmp_path):
    generated = kel.generate(SEED, 30, 4000)
    built = kel.Formula(generated.clauses, generated.num_variables, seed=SEED)
    assert built.clauses == generated.clauses
    a, b = kel.solve(generated).row, kel.solve(built).row
    a.pop("track")
    assert without_seconds(a) == without_seconds(b)
