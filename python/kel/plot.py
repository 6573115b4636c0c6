"""The phase-transition picture from JSONL rows (of `python3 -m kel sweep` or `kel bench --out`
shards): solved fraction with its 95 % binomial band (and, where the rows are labelled by a
complete solver, the satisfiable fraction and the solved fraction of the satisfiable ones),
median and p95 fuel, and the fraction that the literal-balance filter skipped, against clauses
per variable, one line per module and size."""

import math
import os
import re
from dataclasses import dataclass, field

from ._errors import require
from ._result import read_rows
from .figures import module_name, wilson

TRACK = re.compile(r"^num_variables=(\d+),clauses_to_variables_permille=(\d+)$")
FAILED = ("error", "crashed", "timeout", "memory_limit")
THRESHOLD_RATIO = 4.27  # where random 3-SAT turns from mostly satisfiable to mostly not
GIVEN_SAT_MIN = 10  # "solved given SAT" is drawn where at least this many rows are satisfiable


@dataclass
class Point:
    """The rows of one (size, permille)."""

    challenges: int = 0
    solved: int = 0
    skipped: int = 0  # formulas that the literal-balance filter skipped
    fuel: list = field(default_factory=list)
    # Calls that ended without a verdict of the module: {outcome: count} of error, crashed,
    # timeout and memory_limit.
    failed: dict = field(default_factory=dict)
    # Rows labelled by a complete solver ("satisfiable": true or false), the satisfiable ones,
    # and the satisfiable ones that were solved.
    labelled: int = 0
    satisfiable: int = 0
    solved_satisfiable: int = 0

    def fuel_percentile(self, permille: int):
        """Nearest rank, as `kel summarize` takes it."""
        if not self.fuel:
            return math.nan
        ordered = sorted(self.fuel)
        rank = max(1, (permille * len(ordered) + 999) // 1000)
        return ordered[min(rank, len(ordered)) - 1]


def passes_filter(row) -> bool:
    """The row's "passes_filter", or, for `kel bench` rows, the filter applied to the formula
    regenerated from the row's seed and track."""
    if row.get("passes_filter") is not None:
        return bool(row["passes_filter"])
    from . import _kel
    return _kel._generate(row["seed"], row["track"]).passes_filter()


def collect_modules(paths) -> dict:
    """{module name: {(num_variables, permille): Point}} over every row of every file, the
    modules in the order first seen; the same nonce of the same track, base seed and module
    twice is an error (shards that overlap)."""
    modules: dict = {}
    seen: dict = {}
    for path in paths:
        for number, row in read_rows(path):
            where = f"{os.fspath(path)}:{number}"
            track = row.get("track")
            match = TRACK.match(track) if isinstance(track, str) else None
            if match is None:
                raise ValueError(f"{where}: no generated track (a row of kel bench or kel sweep "
                                 "has 'track')")
            module = module_name(row)
            key = (module, track, row.get("base_seed"), row.get("nonce"), row.get("seed"))
            if key in seen:
                raise ValueError(f"{where}: the challenge of {seen[key]} again (nonce "
                                 f"{row.get('nonce')} of {track}, {module})")
            seen[key] = where
            points = modules.setdefault(module, {})
            point = points.setdefault((int(match[1]), int(match[2])), Point())
            solved = row.get("outcome") == "solved"
            point.challenges += 1
            point.solved += solved
            point.skipped += not passes_filter(row)
            if row.get("fuel_used") is not None:
                point.fuel.append(row["fuel_used"])
            if row.get("outcome") in FAILED:
                point.failed[row["outcome"]] = point.failed.get(row["outcome"], 0) + 1
            if row.get("satisfiable") is not None:
                point.labelled += 1
                point.satisfiable += bool(row["satisfiable"])
                point.solved_satisfiable += bool(row["satisfiable"]) and solved
    if not modules:
        raise ValueError("no rows to draw in " + ", ".join(os.fspath(p) for p in paths))
    return modules


def collect(paths) -> dict:
    """{(num_variables, permille): Point} of rows of one module (ValueError for several: see
    collect_modules)."""
    modules = collect_modules(paths)
    if len(modules) > 1:
        raise ValueError(f"rows of {len(modules)} modules ({', '.join(modules)}): "
                         "collect_modules keeps them apart")
    return next(iter(modules.values()))


def series(points: dict) -> dict:
    """{num_variables: sorted [(ratio, Point)]}."""
    by_size: dict = {}
    for (n, permille), point in points.items():
        by_size.setdefault(n, []).append((permille / 1000, point))
    return {n: sorted(rows, key=lambda r: r[0]) for n, rows in sorted(by_size.items())}


def check_picture_path(out):
    """Raises ValueError when matplotlib cannot write the suffix of `out`, OSError when its
    folder does not exist."""
    matplotlib = require("matplotlib", "drawing a picture")
    matplotlib.use("Agg")
    from matplotlib.backend_bases import FigureCanvasBase
    path = os.fspath(out)
    suffix = os.path.splitext(path)[1].lstrip(".").lower()
    formats = FigureCanvasBase.get_supported_filetypes()
    if suffix not in formats:
        raise ValueError(f"bad picture name '{path}': expected a suffix of "
                         f"{', '.join('.' + f for f in sorted(formats))}")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, "no such folder for the picture", path)


def draw(points: dict, out, title=None):
    """Writes the three-panel picture to `out` (PNG, SVG or PDF by its suffix). `points` is
    collect's {(n, permille): Point} or collect_modules' {module: {(n, permille): Point}}."""
    matplotlib = require("matplotlib", "drawing a picture")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    modules = points if all(isinstance(k, str) for k in points) else {None: points}
    fig, (solved_ax, fuel_ax, skip_ax) = plt.subplots(3, 1, sharex=True, figsize=(7.5, 10.5))
    labelled_any = False
    for module, module_points in modules.items():
        for n, rows in series(module_points).items():
            ratios = [ratio for ratio, _ in rows]
            count = min(p.challenges for _, p in rows)
            name = f"{module}, {n} variables" if len(modules) > 1 else f"{n} variables"
            bands = [wilson(p.solved, p.challenges) for _, p in rows]
            (line,) = solved_ax.plot(ratios, [p.solved / p.challenges for _, p in rows],
                                     marker=".", label=f"{name}: solved ({count} per point)")
            color = line.get_color()
            solved_ax.fill_between(ratios, [b[0] for b in bands], [b[1] for b in bands],
                                   color=color, alpha=0.18, linewidth=0)
            labelled = [(r, p) for r, p in rows if p.labelled > 0]
            if labelled:
                labelled_any = True
                solved_ax.plot([r for r, _ in labelled],
                               [p.satisfiable / p.labelled for _, p in labelled], color=color,
                               linestyle="--", marker="x", markersize=4,
                               label=f"{name}: P(SAT), complete solver")
                given = [(r, p) for r, p in labelled if p.satisfiable >= GIVEN_SAT_MIN]
                solved_ax.plot([r for r, _ in given],
                               [p.solved_satisfiable / p.satisfiable for _, p in given],
                               color=color, linestyle=":", label=f"{name}: solved given SAT")
            fuel_ax.plot(ratios, [p.fuel_percentile(500) for _, p in rows], color=color,
                         marker=".", label=f"{name}, median")
            fuel_ax.plot(ratios, [p.fuel_percentile(950) for _, p in rows], color=color,
                         linestyle="--", label=f"{name}, p95")
            skip_ax.plot(ratios, [p.skipped / p.challenges for _, p in rows], color=color,
                         marker=".", label=name)
    for ax in (solved_ax, fuel_ax, skip_ax):
        ax.axvline(THRESHOLD_RATIO, color="grey", linestyle=":", linewidth=1)
        ax.grid(True, alpha=0.3)
    solved_ax.set_ylabel("fraction (shaded: 95 % Wilson band)")
    solved_ax.set_ylim(-0.02, 1.02)
    solved_ax.legend(fontsize="x-small")
    names = ", ".join(m for m in modules if m) or "the module"
    solved_ax.set_title(title or f"{names} on random 3-SAT (dotted: 4.27 clauses per variable)"
                        + ("" if labelled_any else "; solved fraction"), fontsize="medium")
    fuel_ax.set_ylabel("fuel used (median, p95 dashed)")
    if any(p.fuel for mp in modules.values() for p in mp.values()):
        fuel_ax.set_yscale("log")
        fuel_ax.legend(fontsize="x-small", ncol=2)
    else:  # every call ended without its fuel reading (timeouts, crashes)
        fuel_ax.text(0.5, 0.5, "no call reported its fuel", transform=fuel_ax.transAxes,
                     ha="center", va="center")
    skip_ax.set_ylabel("skipped by the balance filter")
    skip_ax.set_xlabel("clauses per variable")
    skip_ax.set_ylim(bottom=0)
    fig.tight_layout()
    fig.savefig(os.fspath(out), dpi=110)
    plt.close(fig)


def table(points: dict) -> str:
    """Per module and size: the first ratio whose solved fraction is below one half, the ratio
    of the highest median fuel, and the calls that ended in error, crashed, timeout or
    memory_limit. `points` as for draw."""
    modules = points if all(isinstance(k, str) for k in points) else {None: points}
    out = []
    for module, module_points in modules.items():
        if len(modules) > 1:
            out.append(f"{module}:")
        out.extend(size_lines(module_points))
    return "\n".join(out)


def size_lines(points: dict) -> list:
    out = []
    for n, rows in series(points).items():
        below = next((ratio for ratio, p in rows if p.solved * 2 < p.challenges), None)
        with_fuel = [(ratio, p) for ratio, p in rows if p.fuel]
        peak = max(with_fuel, key=lambda r: r[1].fuel_percentile(500))[0] if with_fuel else None
        line = (f"{n:>6} variables: solved below 1/2 from {below if below else 'never'}, " +
                (f"median fuel highest at {peak}" if peak else "no fuel readings"))
        failed: dict = {}
        for _, p in rows:
            for outcome, count in p.failed.items():
                failed[outcome] = failed.get(outcome, 0) + count
        if failed:
            line += "; without a verdict: " + ", ".join(
                f"{count} {outcome}" for outcome, count in sorted(failed.items()))
        labelled = [(ratio, p) for ratio, p in rows if p.labelled > 0]
        half = next((ratio for ratio, p in labelled if p.satisfiable * 2 < p.labelled), None)
        if labelled:
            line += f"; P(SAT) below 1/2 from {half if half else 'never'}"
        out.append(line)
    return out
