# Untrusted and odd input to the Python package: the documented exceptions, never an internal
# one, and the JSON kel writes always readable by load_jsonl.
import os
import subprocess
import sys

import pytest

import kel
from conftest import BUILD, WORKED_TRACK, ZERO, python_env

FAKES = BUILD / "tests" / "host"
BAD_UTF8 = FAKES / "libkel_fake_bad_utf8.so"


def test_a_modules_invalid_utf8_gives_rows_that_load_jsonl_reads(run_kel, tmp_path):
    out = tmp_path / "bad.jsonl"
    r = run_kel("bench", "--track", WORKED_TRACK, "--nonces", "3", "--module", str(BAD_UTF8),
                "--out", str(out), check_status=8)
    assert r.returncode == 8
    results = kel.load_jsonl(out)
    assert len(results) == 3
    for result in results:
        assert result.outcome == "error"
        assert result.error == "bad \\xff bytes \\xed\\xa0\\x80 \\xc0\\xaf \u00e9 \\xe2\\x82"


@pytest.mark.parametrize("text, message", [
    ("[" * 100000 + "]" * 100000, "nested more than 4 levels deep"),
    ("{\"nonce\": ", "not JSON"),
    ("[1]", "not a JSON object"),
], ids=["nested too deep", "not JSON", "not an object"])
def test_load_jsonl_raises_value_error_naming_the_line(tmp_path, text, message):
    path = tmp_path / "rows.jsonl"
    path.write_text("\n" + text + "\n")
    with pytest.raises(ValueError, match=f"rows.jsonl:2: .*{message}"):
        kel.load_jsonl(path)


@pytest.mark.parametrize("fuel", [2**63, 2**64 + 5, 0, -1])
def test_fuel_outside_its_range_is_a_value_error(fuel):
    with pytest.raises(ValueError, match=f"bad fuel {fuel}"):
        kel.solve((ZERO, WORKED_TRACK), fuel=fuel)


@pytest.mark.parametrize("clauses, error", [
    ([[True]], TypeError),
    ([[1, False]], TypeError),
    ([[1.0]], TypeError),
    ([["1"]], TypeError),
    ([[2**64]], ValueError),
    ([[0]], ValueError),
])
def test_a_literal_is_a_nonzero_int_and_never_a_bool(clauses, error):
    with pytest.raises(error):
        kel.Formula(clauses)


def test_literals_may_be_any_int_like_value():
    class Index:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    assert kel.Formula([[Index(1), -2]]).clauses == kel.Formula([[1, -2]]).clauses


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_module_that_is_no_regular_file_is_refused_without_reading_it(tmp_path, kind):
    if kind == "fifo":
        module = tmp_path / "module.fifo"
        os.mkfifo(module)
    else:
        module = "/dev/zero"
    # In a child process with a time limit: the fault is a call that never returns.
    script = (f"import kel, sys\n"
              f"try:\n"
              f"    kel.solve(({ZERO!r}, {WORKED_TRACK!r}), module={str(module)!r})\n"
              f"except OSError as e:\n"
              f"    print(e)\n"
              f"    sys.exit(3)\n")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=60, env=python_env())
    assert r.returncode == 3, r.stderr
    assert "not a regular file" in r.stdout, r.stdout
