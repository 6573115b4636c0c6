"""Call settings, the module check, and generated challenges run many child processes at once
through the host's call scheduler."""

import json
import os

from . import _kel
from ._result import Result


def default_module() -> str:
    """libfilter_sat.so of this package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "libfilter_sat.so")


def module_path(module) -> str:
    return default_module() if module is None else os.fspath(module)


def hyperparameters_text(hyperparameters):
    if hyperparameters is None or isinstance(hyperparameters, str):
        return hyperparameters
    if isinstance(hyperparameters, dict):
        return json.dumps(hyperparameters)
    raise TypeError(f"hyperparameters must be a dict, a str of JSON or None, "
                    f"not {type(hyperparameters).__name__}")


def settings(module, fuel, hyperparameters, timeout=None, max_memory=None):
    """What every call gets; `timeout` in seconds and `max_memory` in bytes (or text such as
    "2G") mean what kel's --timeout and --max-memory mean."""
    if isinstance(fuel, bool) or not isinstance(fuel, int):
        raise TypeError(f"fuel must be an int, not {type(fuel).__name__}")
    return _kel._CallSettings(module_path(module), fuel, hyperparameters_text(hyperparameters),
                              timeout, max_memory)


def bench_settings(module, fuel, hyperparameters, timeout, max_memory, jobs: int):
    """The settings of a bench with kel bench's defaults: a timeout of DEFAULT_BENCH_TIMEOUT
    seconds and the machine's memory divided by `jobs`."""
    if timeout is None:
        timeout = _kel.DEFAULT_BENCH_TIMEOUT
    call_settings = settings(module, fuel, hyperparameters, timeout, max_memory)
    call_settings._take_machine_share(jobs)
    return call_settings


def jobs_count(jobs) -> int:
    if jobs is None:
        return len(os.sched_getaffinity(0))  # every core this process may run on
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError(f"jobs must be an int, not {type(jobs).__name__}")
    if not 1 <= jobs <= 4096:
        raise ValueError(f"bad jobs {jobs}: expected 1 to 4096 child processes at once")
    return jobs


def check_module(path: str, timeout=None):
    """Raises OSError when the module cannot be loaded (checked once, in a child)."""
    error = _kel._probe(path, timeout)
    if error is not None:
        raise OSError(error)


def run_generated(items, call_settings, jobs, on_result):
    """Runs the items (base seed, nonce, track text) in `jobs` fork-server workers, as kel
    bench does, and calls on_result(index, Result) for each call, in the order of the items.
    Ctrl-C (or an exception of on_result) ends the run: the workers and their calls are killed
    and reaped first."""

    def finished(index, row, passes):
        result = Result.from_row(row)
        result.passes_filter = passes
        on_result(index, result)

    _kel._run_generated(items, call_settings, jobs, finished)
