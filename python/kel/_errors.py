"""The exceptions of the kel package. Each is also the built-in exception that it refines, so
`except ValueError` and `except OSError` keep working; `except kel.KelError` takes them all."""

import importlib
from types import ModuleType


class KelError(Exception):
    """What every error that the kel package raises on its own derives from."""


class ArgumentError(KelError, ValueError):
    """A bad argument: a seed, a track, a count or a limit, in the words of `kel`."""


class FormatError(KelError, ValueError):
    """A malformed input file (DIMACS, JSONL), with its PATH:LINE."""


class ModuleError(KelError, OSError):
    """A solver module that cannot be loaded or does not export what it must."""


class MissingDependency(KelError, ImportError):
    """An optional package that a feature needs is not installed."""


# Optional packages: the Debian package and the pip name that provide them.
OPTIONAL = {
    "matplotlib": ("python3-matplotlib", "matplotlib"),
    "pandas": ("python3-pandas", "pandas"),
}


def require(name: str, purpose: str) -> ModuleType:
    """Imports the optional package `name`, or raises MissingDependency with one line that
    says what to install."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name != name and not (e.name or "").startswith(name + "."):
            raise
        debian, pip = OPTIONAL.get(name, (f"python3-{name}", name))
        raise MissingDependency(f"{purpose} needs {name}, which this Python ({_interpreter()}) "
                                f"does not have: install {debian} (Debian's python3) or "
                                f"`pip install {pip}`") from None


def _interpreter() -> str:
    import sys
    return sys.executable or "python3"
