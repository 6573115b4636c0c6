"""kel in Python: generate seeded satisfiability challenges, solve them with a kel solver module
(libfilter_sat.so by default) in child processes exactly as the `kel` command does, and read
`kel bench` results.

    >>> import kel
    >>> f = kel.generate(bytes(32), 10, 1000)
    >>> kel.solve(f).model
    [-1, 2, 3, -4, 5, -6, 7, -8, -9, 10]
"""

import functools
import os
import sys
import tempfile
from typing import (IO, Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Type,
                    TypeVar, Union, cast)

from . import _kel
from ._errors import ArgumentError, FormatError, KelError, MissingDependency, ModuleError
from ._kel import BALANCE_THRESHOLD, DEFAULT_BENCH_TIMEOUT, DEFAULT_FUEL, Formula
from ._result import Memory, Result, Results, to_dataframe
from ._result import load_jsonl as _load_jsonl
from ._runs import (bench_settings, check_module, default_module, jobs_count, module_path,
                   run_generated, settings)

__version__ = "0.1.0"

__all__ = ["ArgumentError", "BALANCE_THRESHOLD", "DEFAULT_BENCH_TIMEOUT", "DEFAULT_FUEL",
           "FormatError", "Formula", "KelError", "Memory", "MissingDependency", "ModuleError",
           "Result", "Results", "bench", "default_module", "generate", "load_jsonl", "solve",
           "to_dataframe", "track_text"]

ZERO_SEED = bytes(32)

# What the public functions take.
Seed = Union[bytes, str]
Track = Union[str, Tuple[int, int]]
PathLike = Union[str, "os.PathLike[str]"]
Challenge = Union[Formula, Tuple[Seed, Track]]
Hyperparameters = Union[None, str, Dict[str, Any]]
Limit = Union[None, int, float]
Memory_ = Union[None, int, str]

F = TypeVar("F", bound=Callable[..., Any])


def _raising(value_error: Type[KelError], os_error: Optional[Type[KelError]] = None
             ) -> Callable[[F], F]:
    """Makes a function raise the package's own exceptions: a ValueError (a bad argument, a
    malformed file) as `value_error`, an OSError as `os_error` when given, with the same words."""

    def wrap(function: F) -> F:
        @functools.wraps(function)
        def call(*args: Any, **kwargs: Any) -> Any:
            try:
                return function(*args, **kwargs)
            except KelError:
                raise
            except ValueError as e:
                raise value_error(str(e)) from None
            except OSError as e:
                if os_error is None or e.filename is not None:
                    raise
                raise os_error(str(e)) from None

        return cast(F, call)

    return wrap


def track_text(track: Track) -> str:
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


@_raising(ArgumentError)
def generate(seed: Seed, num_variables: int, permille: int) -> Formula:
    """The challenge of `seed` (32 bytes, or 64 hex digits) with `num_variables` variables and
    num_variables * permille / 1000 clauses, as `kel generate` builds it."""
    return _kel._generate(seed, track_text((num_variables, permille)))


@_raising(FormatError)
def _from_dimacs(path: PathLike) -> Formula:
    """Reads a DIMACS CNF file with the reader of `kel solve --cnf`; a 'c seed HEX' comment
    before the header gives the seed (else 32 zero bytes). A malformed file raises FormatError
    (a ValueError) "PATH:LINE: reason", a missing or unreadable one OSError."""
    path = os.fspath(path)
    with open(path, "rb"):  # a missing or unreadable file is an OSError
        pass
    return _kel.Formula._read_dimacs(path)


def _from_file(source: Union[PathLike, IO[bytes], IO[str]]) -> Formula:
    """A formula from a DIMACS CNF file: a path, or a file object open for reading (bytes or
    text). Plain or compressed (gzip, xz, bzip2, zstd, lzma: told by the first bytes), as
    `kel solve --cnf` reads them."""
    if isinstance(source, (str, bytes, os.PathLike)):
        return _from_dimacs(os.fsdecode(source))
    if not hasattr(source, "read"):
        raise TypeError("from_file takes a path or a file object, "
                        f"not {type(source).__name__}")
    data = source.read()
    if isinstance(data, str):
        data = data.encode("utf-8")
    name = getattr(source, "name", None)
    shown = name if isinstance(name, str) else "<file object>"
    with tempfile.NamedTemporaryFile(prefix="kel-", suffix=".cnf") as copy:
        copy.write(data)
        copy.flush()
        try:
            return _from_dimacs(copy.name)
        except FormatError as e:
            raise FormatError(str(e).replace(copy.name, shown)) from None


def _iterate_clauses(formula: Formula) -> Iterator[List[int]]:
    """The clauses in order, each a list of literals (PySAT's form)."""
    return iter(formula.clauses)


def _to_file(formula: Formula, path: PathLike) -> None:
    """Writes the formula as DIMACS CNF to `path` (kel generate's writer)."""
    formula.to_dimacs(os.fspath(path))


# PySAT's conveniences on the extension's class (the stub _kel.pyi declares them).
setattr(Formula, "from_dimacs", staticmethod(_from_dimacs))
setattr(Formula, "from_file", staticmethod(_from_file))
setattr(Formula, "__iter__", _iterate_clauses)
setattr(Formula, "to_file", _to_file)
setattr(Formula, "nv", property(lambda f: f.num_variables,
                                doc="The number of variables (PySAT's name)."))


@_raising(FormatError)
def load_jsonl(path: PathLike) -> Results:
    """The rows of a `kel bench --out` file as Results, in file order, with the run's metadata
    record (a dict; None for files without one) as `.metadata`. A line that is not a record, a
    metadata record that is not the first line, or a row that the metadata does not describe
    raises FormatError (a ValueError) naming PATH:LINE."""
    return _load_jsonl(path)


def _challenge(challenge: Challenge) -> Formula:
    if isinstance(challenge, Formula):
        return challenge
    if isinstance(challenge, tuple) and len(challenge) == 2:
        seed, track = challenge
        return _kel._generate(seed, track_text(track))
    raise TypeError("solve takes a kel.Formula or a tuple (seed, track), "
                    f"not {type(challenge).__name__}")


@_raising(ArgumentError, ModuleError)
def solve(challenge: Challenge, module: Optional[PathLike] = None, fuel: int = DEFAULT_FUEL,
          timeout: Limit = None, hyperparameters: Hyperparameters = None,
          max_memory: Memory_ = None) -> Result:
    """Runs the module once on `challenge` (a Formula, or (seed, track) with track as text or
    (num_variables, permille)) in a child process, as `kel solve` does. `timeout` (seconds)
    and `max_memory` (bytes, or text such as "2G") are kel solve's --timeout and --max-memory:
    a call past them ends with the outcome "timeout" or "memory_limit" (no limit when None).
    A fuel stop, a limit or a crash of the module is an outcome of the Result; a module that
    cannot be loaded raises ModuleError (an OSError). As kel solve does, a formula whose report
    (one byte per variable) is larger than `max_memory` (without it, than the machine's memory)
    raises ArgumentError (a ValueError) before any call, a generated one before it is made."""
    call_settings = settings(module, fuel, hyperparameters, timeout, max_memory)
    if isinstance(challenge, tuple) and len(challenge) == 2:  # refused before it is generated
        _kel._refuse_too_large_track(track_text(challenge[1]), call_settings)
    formula = _challenge(challenge)
    _kel._refuse_too_large(formula.num_variables, call_settings, "the formula")
    row, unusable, err = _kel._solve(formula, call_settings)
    if err:  # the module's own reports, as kel solve passes them on
        sys.stderr.write(err.decode("utf-8", "replace"))
    result = Result.from_row(row)
    if unusable:
        raise OSError(result.error)
    result.passes_filter = formula.passes_filter()
    return result


def _nonce_list(nonces: Union[int, Iterable[int]]) -> Iterable[int]:
    if isinstance(nonces, bool):
        raise TypeError("nonces must be an int or an iterable of ints, not bool")
    if isinstance(nonces, int):
        if nonces < 0:
            raise ValueError(f"bad nonces {nonces}: expected a count of at least 0")
        return range(nonces)
    return list(nonces)


@_raising(ArgumentError, ModuleError)
def bench(track: Track, nonces: Union[int, Iterable[int]], jobs: Optional[int] = None,
          module: Optional[PathLike] = None, fuel: int = DEFAULT_FUEL, seed: Seed = ZERO_SEED,
          hyperparameters: Hyperparameters = None, timeout: Limit = None,
          max_memory: Memory_ = None,
          on_result: Optional[Callable[[Result], None]] = None) -> Results:
    """Runs the module on the challenges of `track` for each nonce (a count N for 0..N-1, or
    an iterable of nonces), up to `jobs` child processes at once (all cores by default), as
    `kel bench` does: nonce n gets the base seed with bytes 24 to 31 XORed with n. `timeout`
    and `max_memory` limit each call as kel bench's options do, with its defaults
    (DEFAULT_BENCH_TIMEOUT seconds; the machine's memory (or its cgroup's
    limit when lower) divided by `jobs`).
    `on_result(result)`, when given, is called as each call finishes (not in nonce order).
    Returns the results in nonce order. Ctrl-C stops the bench: its children are killed and
    reaped, and KeyboardInterrupt is raised. A track whose report (one byte per variable) is
    larger than each call's memory limit raises ArgumentError before any call."""
    text = track_text(track)
    nonces = _nonce_list(nonces)
    count = jobs_count(jobs)
    call_settings = bench_settings(module, fuel, hyperparameters, timeout, max_memory, count)
    if on_result is not None and not callable(on_result):
        raise TypeError(f"on_result must be callable, not {type(on_result).__name__}")
    items = [(seed, nonce, text) for nonce in nonces]
    if not items:
        return Results()
    _kel._refuse_too_large_track(text, call_settings)
    check_module(module_path(module), call_settings.timeout)
    results: List[Optional[Result]] = [None] * len(items)

    def finished(index: int, result: Result) -> None:
        results[index] = result
        if on_result is not None:
            on_result(result)

    run_generated(items, call_settings, count, finished)
    return Results(results)
