"""The result of one module call, read from the JSON row that `kel solve --json` prints and
`kel bench --out` writes one per line."""

import json
import os
from dataclasses import dataclass, field
from typing import Optional

from . import _kel


@dataclass(frozen=True)
class Memory:
    """The module's allocator readings in bytes: all allocated, still held, most held at once."""

    total: int
    current: int
    peak: int


@dataclass
class Result:
    """One call: `outcome` is solved, unknown, out_of_fuel, error, crashed, timeout (the call
    passed its time limit) or memory_limit (the module asked for more than its memory limit);
    `model` is the checked assignment in PySAT's form (one signed literal per variable,
    variable k+1 true when positive), or None when not solved; `module_sha256` names the
    module file that made the call (None when it could not be read)."""

    outcome: str
    model: Optional[list]
    fuel_used: Optional[int]
    fuel_remaining: Optional[int]
    fuel_budget: int
    signature: Optional[int]
    memory: Optional[Memory]
    seconds: float
    reports: int
    error: Optional[str]
    seed: str
    track: Optional[str] = None
    cnf: Optional[str] = None
    nonce: Optional[int] = None
    base_seed: Optional[str] = None
    module_sha256: Optional[str] = None
    # What the kernel counted for the call's process (None when unknown; an in-process call of
    # kel bench --workers in-process has no resident set of its own).
    cpu_user_seconds: Optional[float] = None
    cpu_system_seconds: Optional[float] = None
    max_rss_bytes: Optional[int] = None
    # Whether the formula passes the solver's literal-balance filter; None when not known.
    passes_filter: Optional[bool] = None
    row: dict = field(default_factory=dict, repr=False, compare=False)

    @property
    def solved(self) -> bool:
        return self.outcome == "solved"

    @classmethod
    def from_row(cls, row: dict) -> "Result":
        memory = row.get("memory")
        return cls(
            outcome=row["outcome"],
            model=model_of(row.get("assignment")),
            fuel_used=row.get("fuel_used"),
            fuel_remaining=row.get("fuel_remaining"),
            fuel_budget=row["fuel_budget"],
            signature=row.get("signature"),
            memory=Memory(memory["total"], memory["current"], memory["peak"]) if memory else None,
            seconds=row["seconds"],
            reports=row["reports"],
            error=row.get("error"),
            seed=row["seed"],
            track=row.get("track"),
            cnf=row.get("cnf"),
            nonce=row.get("nonce"),
            base_seed=row.get("base_seed"),
            module_sha256=row.get("module_sha256"),
            cpu_user_seconds=row.get("cpu_user_seconds"),
            cpu_system_seconds=row.get("cpu_system_seconds"),
            max_rss_bytes=row.get("max_rss_bytes"),
            passes_filter=row.get("passes_filter"),
            row=row,
        )

    def to_json(self) -> str:
        """The row as one line of JSON (the form of `kel bench --out`), with "passes_filter"
        when it is known."""
        row = self.row if self.passes_filter is None else \
            dict(self.row, passes_filter=self.passes_filter)
        return _kel._write_row(json.dumps(row))  # as kel writes it


def model_of(assignment: Optional[str]) -> Optional[list]:
    """'0110' -> [-1, 2, 3, -4]."""
    if assignment is None:
        return None
    return [k + 1 if value == "1" else -(k + 1) for k, value in enumerate(assignment)]


class Results(list):
    """A list of Result with `to_dataframe()`; `metadata` is the run's metadata record (a dict)
    when the results were read from a `kel bench --out` file that begins with one, else None."""

    metadata = None

    def to_dataframe(self):
        return to_dataframe(self)


COLUMNS = ("nonce", "seed", "track", "cnf", "module_sha256", "outcome", "fuel_used", "fuel_remaining",
           "fuel_budget", "signature", "reports", "seconds", "cpu_user_seconds", "cpu_system_seconds",
           "max_rss_bytes", "passes_filter", "error")


def to_dataframe(results):
    """A pandas DataFrame with one row per result (needs pandas)."""
    from ._errors import require
    pandas = require("pandas", "to_dataframe")
    records = []
    for r in results:
        record = {name: getattr(r, name) for name in COLUMNS}
        record["peak_memory"] = r.memory.peak if r.memory else None
        records.append(record)
    return pandas.DataFrame.from_records(records, columns=list(COLUMNS) + ["peak_memory"])


def read_rows(path, metadata=None):
    """(line number, row) for every record of a call in a JSONL file, each read by kel's one
    reader of records; a line it refuses raises ValueError naming PATH:LINE and the reason.
    The run's metadata record, when the file begins with one, is read by the same reader,
    appended to the list `metadata` (when given) as a dict and not yielded; every row must be
    one that it describes, and a metadata record anywhere else is refused."""
    found, rows_seen = None, False
    with open(os.fspath(path), "rb") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            where = f"{os.fspath(path)}:{number}"
            try:
                kind, value = _kel._read_line(line.rstrip(b"\r\n"), found)
            except ValueError as e:
                raise ValueError(f"{where}: {e}") from None
            if kind == "metadata":
                if found is not None or rows_seen:
                    raise ValueError(f"{where}: a metadata record that is not the first line of "
                                     "its file")
                found = value
                if metadata is not None:
                    metadata.append(json.loads(value))
                continue
            rows_seen = True
            yield number, value


def load_jsonl(path) -> Results:
    """The results of a `kel bench --out` (or `python3 -m kel sweep --out`) file, in file order,
    with the run's metadata record (a dict, or None for files without one) as `metadata`."""
    metadata: list = []
    results = Results(Result.from_row(row) for _, row in read_rows(path, metadata))
    results.metadata = metadata[0] if metadata else None
    return results
