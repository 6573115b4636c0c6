# Bad seeds and tracks raise ValueError with the words `kel` prints for them; values of the
# wrong type raise TypeError.
import re

import pytest

import kel
from conftest import WORKED_TRACK, ZERO

# (seed as Python gets it, the same seed on kel's command line)
BAD_SEEDS = [
    ("00", "00"),
    ("0" * 63, "0" * 63),
    ("g" + "0" * 63, "g" + "0" * 63),
    ("+" + "0" * 63, "+" + "0" * 63),
    (bytes(31), "00" * 31),
    (bytes(range(33)), bytes(range(33)).hex()),
]


def cli_message(done) -> str:
    """kel's message on standard error: its first 'kel: ' line without the prefix and, for an
    argument the command line refused, without the pointer to --help that ends it."""
    lines = done.stderr.splitlines()
    line = next(line for line in lines if line.startswith("kel: "))
    return re.sub(r" \(see kel[a-z -]* --help\)$", "", line[len("kel: "):])


@pytest.mark.parametrize("seed,cli_seed", BAD_SEEDS)
def test_bad_seed_has_the_cli_wording(run_kel, seed, cli_seed):
    done = run_kel("solve", "--seed", cli_seed, "--track", WORKED_TRACK, check_status=2)
    with pytest.raises(ValueError) as generated:
        kel.generate(seed, 10, 1000)
    assert str(generated.value) == cli_message(done)
    with pytest.raises(ValueError) as solved:
        kel.solve((seed, WORKED_TRACK))
    assert str(solved.value) == cli_message(done)


BAD_TRACKS = [
    "num_variables=10",
    "num_variables=10,clauses_to_variables_permille=x",
    "num_variables=-1,clauses_to_variables_permille=1000",
    "num_variables=10,clauses_to_variables_permille=99999999999",
    "num_variables=10,clauses_to_variables_permille=1000,extra=1",
    "",
]


@pytest.mark.parametrize("track", BAD_TRACKS)
def test_bad_track_has_the_cli_wording(run_kel, track):
    done = run_kel("solve", "--seed", ZERO, "--track", track, check_status=2)
    with pytest.raises(ValueError) as solved:
        kel.solve((ZERO, track))
    assert str(solved.value) == cli_message(done)
    with pytest.raises(ValueError) as benched:
        kel.bench(track, 1)
    assert str(benched.value) == cli_message(done)


def test_bad_track_numbers_have_the_cli_wording(run_kel):
    done = run_kel("solve", "--seed", ZERO, "--track",
                   "num_variables=-5,clauses_to_variables_permille=1000", check_status=2)
    with pytest.raises(ValueError) as generated:
        kel.generate(bytes(32), -5, 1000)
    assert str(generated.value) == cli_message(done)


def test_track_the_generator_rejects_has_the_cli_wording(run_kel):
    track = "num_variables=0,clauses_to_variables_permille=1000"
    done = run_kel("solve", "--seed", ZERO, "--track", track, check_status=3)
    with pytest.raises(ValueError) as generated:
        kel.generate(bytes(32), 0, 1000)
    assert str(generated.value) == cli_message(done)


@pytest.mark.parametrize("call", [
    lambda: kel.generate(123, 10, 1000),
    lambda: kel.generate(None, 10, 1000),
    lambda: kel.generate(bytes(32), "10", 1000),
    lambda: kel.generate(bytes(32), 10, 1000.0),
    lambda: kel.solve("not a formula"),
    lambda: kel.solve((bytes(32), 4.2)),
    lambda: kel.solve((bytes(32), WORKED_TRACK), fuel="many"),
    lambda: kel.solve((bytes(32), WORKED_TRACK), hyperparameters=[1]),
    lambda: kel.bench(WORKED_TRACK, "ten"),
    lambda: kel.bench(WORKED_TRACK, 1, jobs=2.5),
    lambda: kel.Formula([[1, "x"]]),
])
def test_wrong_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call,words", [
    (lambda: kel.solve((bytes(32), WORKED_TRACK), fuel=0), "the budget must be positive"),
    (lambda: kel.bench(WORKED_TRACK, 1, jobs=0), "expected 1 to 4096"),
    (lambda: kel.bench(WORKED_TRACK, -1), "expected a count"),
])
def test_bad_numbers_raise_value_error(call, words):
    with pytest.raises(ValueError, match=words):
        call()
