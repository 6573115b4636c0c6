"""python3 -m kel sweep: benches over sizes and clause densities, all cores at once, into one
JSONL file (rows of `kel bench --out` with "passes_filter" added) and, optionally, the picture."""

import os
import sys
import time

from . import _kel
from ._runs import bench_settings, check_module, jobs_count, module_path


def parse_sizes(text: str) -> list:
    """'50,100,200' -> [50, 100, 200]."""
    try:
        sizes = [int(part) for part in text.split(",")]
    except ValueError:
        raise ValueError(f"bad --num-variables '{text}': expected N,N,... (whole numbers)") from None
    if not sizes or any(n <= 0 for n in sizes):
        raise ValueError(f"bad --num-variables '{text}': every size must be at least 1")
    return sizes


def parse_permilles(text: str) -> list:
    """'3000:6000:100' -> 3000, 3100, ..., 6000 (the stop included); '4000,4270' -> a list."""
    try:
        if ":" in text:
            start, stop, step = (int(part) for part in text.split(":"))
            if step <= 0 or stop < start or start < 0:
                raise ValueError
            return list(range(start, stop + 1, step))
        values = [int(part) for part in text.split(",")]
        if any(p < 0 for p in values):
            raise ValueError
    except ValueError:
        raise ValueError(f"bad --permille '{text}': expected START:STOP:STEP (STOP included, "
                         "STEP > 0) or P,P,... (whole numbers)") from None
    return values


class Progress:
    """done/total, rate and time left on standard error: one line redrawn on a terminal, else a
    line at every tenth of the work."""

    def __init__(self, total: int, stream=sys.stderr):
        self.total, self.stream = total, stream
        self.start = self.last = time.monotonic()
        self.terminal = stream.isatty()
        self.tenths = 0

    def update(self, done: int):
        now = time.monotonic()
        if self.terminal:
            if done < self.total and now - self.last < 0.25:
                return
        else:
            tenths = 10 * done // self.total
            if tenths == self.tenths:
                return
            self.tenths = tenths
        self.last = now
        elapsed = now - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        left = (self.total - done) / rate if rate > 0 else 0.0
        width = 30
        filled = width * done // self.total if self.total else width
        line = (f"sweep [{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} "
                f"{rate:.0f}/s, {left:.0f} s left")
        self.stream.write(f"\r{line} " if self.terminal else line + "\n")
        self.stream.flush()

    def finish(self):
        if self.terminal:
            self.stream.write("\n")
            self.stream.flush()


def tracks_of(sizes, permilles):
    """The sweep's tracks in its order: every density of the first size, then of the next."""
    return [f"num_variables={n},clauses_to_variables_permille={p}"
            for n in sizes for p in permilles]


def run_sweep(sizes, permilles, nonces: int, out: str, jobs=None, module=None, fuel=None,
              seed=bytes(32), progress=True, timeout=None, max_memory=None) -> int:
    """Runs every (size, permille, nonce) challenge and writes the rows to `out` in that order.
    `timeout` and `max_memory` limit each call as in kel bench (with its defaults). Returns the
    number of rows written."""
    from . import DEFAULT_FUEL
    tracks = tracks_of(sizes, permilles)
    count = jobs_count(jobs)
    call_settings = bench_settings(module, DEFAULT_FUEL if fuel is None else fuel, None, timeout,
                                   max_memory, count)
    _kel._check_seed(seed)  # bad values before the file is made
    for text in sorted(set(tracks)):  # (a track too large for the calls' memory, as kel bench)
        _kel._refuse_too_large_track(text, call_settings)
    check_module(module_path(module), call_settings.timeout)
    bar = Progress(len(tracks) * nonces) if progress else None
    written = [0]
    with open(os.fspath(out), "wb") as f:

        def finished(index, line):
            # The lines come in the sweep's order, each as kel's writer made it.
            f.write(line + b"\n")
            written[0] += 1
            if bar:
                bar.update(written[0])

        try:
            # One run over every track: the workers start once and load the module once.
            _kel._run_generated_lines(seed, tracks, nonces, call_settings, count, finished)
        finally:
            if bar:
                bar.finish()
    return written[0]
