"""The phase-transition picture from JSONL rows (of `python3 -m kel sweep` or `kel bench --out`
shards): solved fraction, median and p95 fuel, and the fraction that the literal-balance filter
skipped, against clauses per variable, one line per size."""

import math
import os
import re
from dataclasses import dataclass, field

from ._errors import require
from ._result import read_rows

TRACK = re.compile(r"^num_variables=(\d+),clauses_to_variables_permille=(\d+)$")
FAILED = ("error", "crashed", "timeout", "memory_limit")
THRESHOLD_RATIO = 4.27  # where random 3-SAT turns from mostly satisfiable to mostly not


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


def collect(paths) -> dict:
    """{(num_variables, permille): Point} over every row of every file; the same nonce of the
    same track and base seed twice is an error (shards that overlap)."""
    points: dict = {}
    seen: dict = {}
    for path in paths:
        for number, row in read_rows(path):
            where = f"{os.fspath(path)}:{number}"
            track = row.get("track")
            match = TRACK.match(track) if isinstance(track, str) else None
            if match is None:
                raise ValueError(f"{where}: no generated track (a row of kel bench or kel sweep "
                                 "has 'track')")
            key = (track, row.get("base_seed"), row.get("nonce"), row.get("seed"))
            if key in seen:
                raise ValueError(f"{where}: the challenge of {seen[key]} again (nonce "
                                 f"{row.get('nonce')} of {track})")
            seen[key] = where
            point = points.setdefault((int(match[1]), int(match[2])), Point())
            point.challenges += 1
            point.solved += row.get("outcome") == "solved"
            point.skipped += not passes_filter(row)
            if row.get("fuel_used") is not None:
                point.fuel.append(row["fuel_used"])
            if row.get("outcome") in FAILED:
                point.failed[row["outcome"]] = point.failed.get(row["outcome"], 0) + 1
    if not points:
        raise ValueError("no rows to draw in " + ", ".join(os.fspath(p) for p in paths))
    return points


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
    """Writes the three-panel picture to `out` (PNG, SVG or PDF by its suffix)."""
    matplotlib = require("matplotlib", "drawing a picture")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    lines = series(points)
    fig, (solved_ax, fuel_ax, skip_ax) = plt.subplots(3, 1, sharex=True, figsize=(7.5, 9.5))
    for n, rows in lines.items():
        ratios = [ratio for ratio, _ in rows]
        count = min(p.challenges for _, p in rows)
        label = f"{n} variables ({count} challenges per point)"
        (line,) = solved_ax.plot(ratios, [p.solved / p.challenges for _, p in rows], marker=".",
                                 label=label)
        color = line.get_color()
        fuel_ax.plot(ratios, [p.fuel_percentile(500) for _, p in rows], color=color, marker=".",
                     label=f"{n} variables, median")
        fuel_ax.plot(ratios, [p.fuel_percentile(950) for _, p in rows], color=color,
                     linestyle="--", label=f"{n} variables, p95")
        skip_ax.plot(ratios, [p.skipped / p.challenges for _, p in rows], color=color,
                     marker=".", label=f"{n} variables")
    for ax in (solved_ax, fuel_ax, skip_ax):
        ax.axvline(THRESHOLD_RATIO, color="grey", linestyle=":", linewidth=1)
        ax.grid(True, alpha=0.3)
    solved_ax.set_ylabel("solved fraction")
    solved_ax.set_ylim(-0.02, 1.02)
    solved_ax.legend(fontsize="small")
    solved_ax.set_title(title or "filter_sat on random 3-SAT (dotted: 4.27 clauses per variable)")
    fuel_ax.set_ylabel("fuel used (median, p95 dashed)")
    if any(p.fuel for rows in lines.values() for _, p in rows):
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
    """Per size: the first ratio whose solved fraction is below one half, the ratio of the
    highest median fuel, and the calls that ended in error, crashed, timeout or memory_limit."""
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
        out.append(line)
    return "\n".join(out)
