"""kel in Python: generate seeded satisfiability challenges, solve them with a kel solver module
(libfilter_sat.so by default) in child processes exactly as the `kel` command does, and read
`kel bench` results.

    >>> import kel
    >>> f = kel.generate(bytes(32), 10, 1000)
    >>> kel.solve(f).model
    [-1, 2, 3, -4, 5, -6, 7, -8, -9, 10]
"""

import os
import sys

from . import _kel
from ._kel import BALANCE_THRESHOLD, DEFAULT_BENCH_TIMEOUT, DEFAULT_FUEL, Formula
from ._result import Memory, Result, Results, load_jsonl, to_dataframe
from ._runs import (bench_settings, check_module, default_module, jobs_count, module_path,
                   run_generated, settings)

__all__ = ["BALANCE_THRESHOLD", "DEFAULT_BENCH_TIMEOUT", "DEFAULT_FUEL", "Formula", "Memory",
           "Result", "Results", "bench", "default_module", "generate", "load_jsonl", "solve",
           "to_dataframe", "track_text"]

ZERO_SEED = bytes(32)


def track_text(track) -> str:
    """"num_variables=N,clauses_to_variables_permille=P" from that text or (N, P)."""
    if isinstance(track, str):
        return track
    if isinstance(track, tuple) and len(track) == 2:
        n, permille = track
        for name, value in (("num_variables", n), ("permille", permille)):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        return f"num_variables={n},clauses_to_variables_permille={permille}"
    raise TypeError("track must be a str 'num_variables=N,clauses_to_variables_permille=P' or "
                    f"a tuple (num_variables, permille), not {type(track).__name__}")


def generate(seed, num_variables: int, permille: int) -> Formula:
    """The challenge of `seed` (32 bytes, or 64 hex digits) with `num_variables` variables and
    num_variables * permille / 1000 clauses, as `kel generate` builds it."""
    return _kel._generate(seed, track_text((num_variables, permille)))


def _from_dimacs(path) -> Formula:
    """Reads a DIMACS CNF file with the reader of `kel solve --cnf`; a 'c seed HEX' comment
    before the header gives the seed (else 32 zero bytes). A malformed file raises ValueError
    "PATH:LINE: reason", a missing or unreadable one OSError."""
    path = os.fspath(path)
    with open(path, "rb"):  # a missing or unreadable file is an OSError
        pass
    return _kel.Formula._read_dimacs(path)


Formula.from_dimacs = staticmethod(_from_dimacs)


def _challenge(challenge) -> Formula:
    if isinstance(challenge, Formula):
        return challenge
    if isinstance(challenge, tuple) and len(challenge) == 2:
        seed, track = challenge
        return _kel._generate(seed, track_text(track))
    raise TypeError("solve takes a kel.Formula or a tuple (seed, track), "
                    f"not {type(challenge).__name__}")


def solve(challenge, module=None, fuel: int = DEFAULT_FUEL, timeout=None,
          hyperparameters=None, max_memory=None) -> Result:
    """Runs the module once on `challenge` (a Formula, or (seed, track) with track as text or
    (num_variables, permille)) in a child process, as `kel solve` does. `timeout` (seconds)
    and `max_memory` (bytes, or text such as "2G") are kel solve's --timeout and --max-memory:
    a call past them ends with the outcome "timeout" or "memory_limit" (no limit when None).
    A fuel stop, a limit or a crash of the module is an outcome of the Result; a module that
    cannot be loaded raises OSError."""
    formula = _challenge(challenge)
    call_settings = settings(module, fuel, hyperparameters, timeout, max_memory)
    row, unusable, err = _kel._solve(formula, call_settings)
    if err:  # the module's own reports, as kel solve passes them on
        sys.stderr.write(err.decode("utf-8", "replace"))
    result = Result.from_row(row)
    if unusable:
        raise OSError(result.error)
    result.passes_filter = formula.passes_filter()
    return result


def _nonce_list(nonces):
    if isinstance(nonces, bool):
        raise TypeError("nonces must be an int or an iterable of ints, not bool")
    if isinstance(nonces, int):
        if nonces < 0:
            raise ValueError(f"bad nonces {nonces}: expected a count of at least 0")
        return range(nonces)
    return list(nonces)


def bench(track, nonces, jobs=None, module=None, fuel: int = DEFAULT_FUEL, seed=ZERO_SEED,
          hyperparameters=None, timeout=None, max_memory=None, on_result=None) -> Results:
    """Runs the module on the challenges of `track` for each nonce (a count N for 0..N-1, or
    an iterable of nonces), up to `jobs` child processes at once (all cores by default), as
    `kel bench` does: nonce n gets the base seed with bytes 24 to 31 XORed with n. `timeout`
    and `max_memory` limit each call as kel bench's options do, with its defaults
    (DEFAULT_BENCH_TIMEOUT seconds; the machine's memory divided by `jobs`).
    `on_result(result)`, when given, is called as each call finishes (not in nonce order).
    Returns the results in nonce order. Ctrl-C stops the bench: its children are killed and
    reaped, and KeyboardInterrupt is raised."""
    text = track_text(track)
    nonces = _nonce_list(nonces)
    count = jobs_count(jobs)
    call_settings = bench_settings(module, fuel, hyperparameters, timeout, max_memory, count)
    if on_result is not None and not callable(on_result):
        raise TypeError(f"on_result must be callable, not {type(on_result).__name__}")
    items = [(seed, nonce, text) for nonce in nonces]
    if not items:
        return Results()
    check_module(module_path(module), call_settings.timeout)
    results = [None] * len(items)

    def finished(index, result):
        results[index] = result
        if on_result is not None:
            on_result(result)

    run_generated(items, call_settings, count, finished)
    return Results(results)
