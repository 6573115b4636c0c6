"""Generated challenges run through the extension's runner, many child processes at once."""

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


def settings(module, fuel, hyperparameters):
    if isinstance(fuel, bool) or not isinstance(fuel, int):
        raise TypeError(f"fuel must be an int, not {type(fuel).__name__}")
    return _kel._CallSettings(module_path(module), fuel, hyperparameters_text(hyperparameters))


def jobs_count(jobs) -> int:
    if jobs is None:
        return len(os.sched_getaffinity(0))  # every core this process may run on
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError(f"jobs must be an int, not {type(jobs).__name__}")
    if not 1 <= jobs <= 4096:
        raise ValueError(f"bad jobs {jobs}: expected 1 to 4096 child processes at once")
    return jobs


def check_module(path: str):
    """Raises OSError when the module cannot be loaded (checked once, in a child)."""
    error = _kel._probe(path)
    if error is not None:
        raise OSError(error)


def run_generated(items, call_settings, jobs):
    """Yields (index, Result) as the calls finish, for items (base seed, nonce, track text).
    The children still running when the generator is closed or interrupted are killed."""
    runner = _kel._Runner(items, call_settings, jobs)
    try:
        while True:
            finished = runner.step()
            if not finished:
                return
            for index, text, passes in finished:
                result = Result.from_row(json.loads(text))
                result.passes_filter = passes
                yield index, result
    finally:
        runner.close()
