"""The pictures that compare runs, from JSONL rows of `kel bench --out` (or `python3 -m kel
sweep`): the cactus plot (challenges solved within a fuel budget and within a time), the
per-challenge scatter of two runs, and the distribution of fuel. Each file is one run; a file
of several modules side by side is one run per module."""

import math
import os
from dataclasses import dataclass, field

from ._errors import require
from ._result import read_rows


def module_name(row) -> str:
    """How pictures name the module of a row: its file and the start of its sha256."""
    name = row.get("module_file") or "unnamed module"
    sha = row.get("module_sha256")
    return f"{name} {sha[:12]}" if sha else name


@dataclass
class Run:
    """One module's rows of one file (or of several files given as one run)."""

    label: str
    module: str
    rows: dict = field(default_factory=dict)  # (track, base_seed, nonce) -> row

    def solved_values(self, member):
        """The sorted `member` of every solved row that has one above 0."""
        return sorted(r[member] for r in self.rows.values()
                      if r.get("outcome") == "solved" and (r.get(member) or 0) > 0)


def load_runs(paths) -> list:
    """The runs of `paths` in order: one per file and module. The same challenge twice in one
    run raises ValueError naming both lines."""
    runs = []
    for path in paths:
        by_module: dict = {}
        where: dict = {}
        for number, row in read_rows(path):
            here = f"{os.fspath(path)}:{number}"
            name = module_name(row)
            run = by_module.get(name)
            if run is None:
                run = by_module[name] = Run(label=os.path.basename(os.fspath(path)), module=name)
            key = (row.get("track"), row.get("base_seed"), row.get("nonce"))
            if key in run.rows:
                raise ValueError(f"{here}: the challenge of {where[(name, key)]} again (nonce "
                                 f"{row.get('nonce')} of {row.get('track')})")
            where[(name, key)] = here
            run.rows[key] = row
        if not by_module:
            raise ValueError(f"{os.fspath(path)}: no rows")
        for run in by_module.values():
            if len(by_module) > 1:
                run.label = f"{run.label}: {run.module.split(' ')[0]}"
            runs.append(run)
    return runs


def legend_name(run: Run) -> str:
    return f"{run.label} ({run.module})"


def _pyplot():
    matplotlib = require("matplotlib", "drawing a picture")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _save(fig, out):
    fig.tight_layout()
    fig.savefig(os.fspath(out), dpi=110)
    _pyplot().close(fig)


def draw_cactus(runs, out, title=None):
    """Two panels, one line per run: the challenges solved within a fuel budget, and within a
    time (the call's seconds)."""
    plt = _pyplot()
    fig, axes = plt.subplots(1, 2, figsize=(12, 5))
    for ax, member, what in ((axes[0], "fuel_used", "fuel budget"),
                             (axes[1], "seconds", "time per call (s)")):
        drawn = False
        for run in runs:
            values = run.solved_values(member)
            if not values:
                continue
            ax.step(values, range(1, len(values) + 1), where="post", label=legend_name(run))
            drawn = True
        if drawn:
            ax.set_xscale("log")
            ax.legend(fontsize="small")
        else:
            ax.text(0.5, 0.5, f"no solved call has a {member} reading", ha="center",
                    transform=ax.transAxes)
        ax.set_xlabel(what + " (log)")
        ax.set_ylabel("challenges solved within it")
        ax.grid(True, alpha=0.3)
    fig.suptitle(title or "Cactus plot: " + ", ".join(sorted({r.module for r in runs})))
    _save(fig, out)


def scatter_pairs(a: Run, b: Run):
    """[(fuel of a, fuel of b, solved by a, solved by b)] of the challenges both runs hold."""
    pairs = []
    for key, ra in a.rows.items():
        rb = b.rows.get(key)
        if rb is None:
            continue
        pairs.append((ra.get("fuel_used"), rb.get("fuel_used"), ra.get("outcome") == "solved",
                      rb.get("outcome") == "solved"))
    return pairs


def draw_scatter(runs, out, title=None):
    """Fuel per challenge of the second run against the first, on log axes with the diagonal;
    a challenge that a run did not solve sits at that run's border."""
    if len(runs) != 2:
        raise ValueError(f"a scatter plot compares two runs; the files hold {len(runs)}: "
                         + ", ".join(legend_name(r) for r in runs))
    a, b = runs
    pairs = scatter_pairs(a, b)
    if not pairs:
        raise ValueError(f"{legend_name(a)} and {legend_name(b)} share no challenge "
                         "(track, base seed and nonce)")
    readings = [v for p in pairs for v, s in ((p[0], p[2]), (p[1], p[3])) if s and v and v > 0]
    low = min(readings) if readings else 1
    high = max(readings) if readings else 10
    border = high * 3
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(6.5, 6.5))
    kinds = {(True, True): ("both solved", "tab:blue"), (True, False): ("only A solved", "tab:red"),
             (False, True): ("only B solved", "tab:green"),
             (False, False): ("neither solved", "tab:grey")}
    for (sa, sb), (name, colour) in kinds.items():
        xs = [p[0] if sa and p[0] else border for p in pairs if (p[2], p[3]) == (sa, sb)]
        ys = [p[1] if sb and p[1] else border for p in pairs if (p[2], p[3]) == (sa, sb)]
        if xs:
            ax.scatter(xs, ys, s=9, color=colour, alpha=0.6, label=f"{name} ({len(xs)})")
    ax.plot([low / 2, border], [low / 2, border], color="black", linewidth=0.8, linestyle="--")
    ax.axvline(border, color="grey", linewidth=0.5)
    ax.axhline(border, color="grey", linewidth=0.5)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlim(low / 2, border * 1.5)
    ax.set_ylim(low / 2, border * 1.5)
    ax.set_xlabel(f"A: {legend_name(a)}: fuel (unsolved at the border)", fontsize="small")
    ax.set_ylabel(f"B: {legend_name(b)}: fuel", fontsize="small")
    ax.legend(fontsize="small", loc="upper left")
    ax.grid(True, alpha=0.3)
    ax.set_title(title or f"Fuel per challenge, {len(pairs)} challenges", fontsize="medium")
    _save(fig, out)


def draw_fuel(runs, out, title=None):
    """The distribution of the fuel of every call with a reading, per run, on log-spaced bins
    (solid: every call; dashed: the solved ones)."""
    values = [r["fuel_used"] for run in runs for r in run.rows.values()
              if (r.get("fuel_used") or 0) > 0]
    if not values:
        raise ValueError("no call of these runs has a fuel reading above 0")
    lo, hi = min(values), max(values)
    bins = [lo * (hi * 1.0001 / lo) ** (i / 60) for i in range(61)] if hi > lo else [lo, lo + 1]
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 5))
    for run in runs:
        every = [r["fuel_used"] for r in run.rows.values() if (r.get("fuel_used") or 0) > 0]
        if not every:
            continue
        _, _, patches = ax.hist(every, bins=bins, histtype="step", linewidth=1.5,
                                label=f"{legend_name(run)}, every call")
        solved = run.solved_values("fuel_used")
        if solved:
            ax.hist(solved, bins=bins, histtype="step", linestyle="--",
                    color=patches[0].get_edgecolor(), label=f"{run.label}, solved")
    ax.set_xscale("log")
    ax.set_xlabel("fuel used (log)")
    ax.set_ylabel("calls")
    ax.legend(fontsize="x-small")
    ax.grid(True, alpha=0.3)
    ax.set_title(title or "Fuel per call: " + ", ".join(sorted({r.module for r in runs})),
                 fontsize="medium")
    _save(fig, out)


def wilson(successes: int, n: int, z: float = 1.959963984540054):
    """The 95 % Wilson score interval of a binomial proportion: (low, high)."""
    if n == 0:
        return (math.nan, math.nan)
    p = successes / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z / (1 + z * z / n) * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n))
    return (max(0.0, centre - half), min(1.0, centre + half))
