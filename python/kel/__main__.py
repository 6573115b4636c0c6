"""python3 -m kel sweep | plot | label: the phase-transition picture of random 3-SAT, the
pictures that compare runs, and the satisfiability labels of a complete solver."""

import argparse
import os
import sys

from ._errors import MissingDependency

EXAMPLES = """examples:
  python3 -m kel sweep --num-variables 50,100,200 --permille 3000:6000:100 --nonces 200 \\
      --out sweep.jsonl --plot sweep.png
  python3 -m kel plot sweep.jsonl --out sweep.png
  python3 -m kel plot shard-0.jsonl shard-1.jsonl --out cluster.png   # kel bench --out files
  python3 -m kel plot --kind cactus a.jsonl b.jsonl -o cactus.png
  python3 -m kel plot --kind scatter a.jsonl b.jsonl -o scatter.png

exit status: 0 done, 1 an optional package (matplotlib) is missing, 2 a bad argument or a bad row, 3 a file or the module cannot be read or
written, 130 interrupted (the children are killed first)"""

SWEEP = """Runs the solver module on the challenges of nonces 0 to N-1 at every size and every
clause density, as kel bench does (the same child processes, limits and rows), up to --jobs
at once, in one run over all of them (the workers start and load the module once), with a
progress line on standard error. Writes the rows to one JSONL file, in the order size,
density, nonce, each with "passes_filter", and draws the picture with --plot."""

PLOT = """Draws one of four pictures (--kind) from the rows of python3 -m kel sweep or of kel
bench --out. Each file is one run, and a file of several modules side by side one run per
module; legends name each run's module (its file and the start of its sha256).

  transition  three panels against clauses per variable, one line per module and size: the
              solved fraction with its 95 % Wilson band (with rows labelled by a complete
              solver, also P(SAT) and the solved fraction of the satisfiable ones), the median
              and p95 fuel used (log scale), and the fraction that the literal-balance filter
              skipped. The shards of a cluster run may be mixed; the filter column is
              recomputed from the seed and track when a row has none.
  cactus      the challenges solved within a fuel budget, and within a time, one line per run
  scatter     the fuel per challenge of two runs on log axes, the diagonal, the challenges a
              run did not solve at its border
  fuel        the distribution of the fuel of every call, and of the solved ones, per run"""


KINDS = ("transition", "cactus", "scatter", "fuel")


LABEL = """Solves every row's challenge (regenerated from its seed and track) with a complete
solver run as a program on its DIMACS file, Debian's cadical by default, and writes the rows
with "satisfiable": true, false, or null when the solver gave no verdict. Rows labelled before
keep their label. The transition picture then shows P(SAT) and the solved fraction of the
satisfiable challenges beside the solved fraction."""


def parser() -> argparse.ArgumentParser:
    from . import DEFAULT_BENCH_TIMEOUT, DEFAULT_FUEL
    p = argparse.ArgumentParser(prog="python3 -m kel", epilog=EXAMPLES,
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                description="Sweeps of the kel solver module over random 3-SAT "
                                            "and their picture.")
    sub = p.add_subparsers(dest="command", required=True, metavar="{sweep,plot,label}")
    s = sub.add_parser("sweep", help="bench every size at every clause density, in parallel",
                       description=SWEEP, epilog=EXAMPLES,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--num-variables", required=True, metavar="N,N,...",
                   help="the sizes, e.g. 50,100,200")
    s.add_argument("--permille", required=True, metavar="START:STOP:STEP",
                   help="clauses per 1000 variables, STOP included (3000:6000:100), or P,P,...")
    s.add_argument("--nonces", required=True, metavar="N",
                   help="challenges per point: nonces 0 to N-1")
    s.add_argument("--out", required=True, metavar="FILE.jsonl",
                   help="one row per challenge (kel bench --out rows with passes_filter)")
    s.add_argument("--plot", metavar="FILE.png", help="draw the picture too (PNG, SVG, PDF)")
    s.add_argument("--jobs", metavar="N", help="child processes at once (default: every core)")
    s.add_argument("--module", metavar="FILE.so",
                   help="the solver module (default: the package's libfilter_sat.so)")
    s.add_argument("--fuel", metavar="FUEL",
                   help=f"fuel budget of each call, 1 to 2^63-1 (default: {DEFAULT_FUEL})")
    s.add_argument("--seed", default="0" * 64, metavar="HEX",
                   help="base seed, 64 hex digits (default: zero)")
    s.add_argument("--timeout", metavar="SECONDS",
                   help="wall-clock limit of each call, as kel bench's (default: "
                        f"{DEFAULT_BENCH_TIMEOUT:g}); a call past it has the outcome timeout")
    s.add_argument("--max-memory", metavar="BYTES",
                   help="bytes the module may hold in each call, suffix K, M or G, as kel "
                        "bench's (default: the machine's memory divided by --jobs); a call "
                        "past it has the outcome memory_limit")
    s.add_argument("--quiet", action="store_true", help="no progress line on standard error")
    d = sub.add_parser("plot", help="draw the picture from JSONL files alone",
                       description=PLOT, epilog=EXAMPLES,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    d.add_argument("files", nargs="+", metavar="FILE.jsonl",
                   help="rows of python3 -m kel sweep or kel bench --out (shards may be mixed)")
    d.add_argument("-o", "--out", required=True, metavar="FILE.png",
                   help="the picture (PNG, SVG, PDF)")
    d.add_argument("--kind", choices=KINDS, default="transition",
                   help="the picture (default: transition)")
    d.add_argument("--title", help="the title over the picture")
    lab = sub.add_parser("label", help="label every row's satisfiability with a complete solver",
                         description=LABEL, epilog=EXAMPLES,
                         formatter_class=argparse.RawDescriptionHelpFormatter)
    lab.add_argument("file", metavar="FILE.jsonl", help="rows of kel bench --out or kel sweep")
    lab.add_argument("-o", "--out", required=True, metavar="FILE.jsonl",
                     help="the rows, each with \"satisfiable\" (may be FILE itself)")
    lab.add_argument("--jobs", type=int, metavar="N",
                     help="solver processes at once (default: every core)")
    lab.add_argument("--timeout", type=float, metavar="SECONDS",
                     help="per challenge; past it the label is null (default: none)")
    lab.add_argument("--solver", default="cadical", metavar="PROGRAM",
                     help="a complete solver with the SAT competition's exit statuses "
                          "(default: cadical)")
    return p


def sweep_limits(args) -> dict:
    """The numeric options of sweep, checked by kel's own parsers (kel bench's words)."""
    from . import _kel
    optional = lambda text, parse: None if text is None else parse(text)  # noqa: E731
    return {
        "nonces": _kel._parse_count("--nonces", args.nonces, 1, 10**12),
        "jobs": optional(args.jobs, lambda t: _kel._parse_count("--jobs", t, 1, 4096)),
        "fuel": optional(args.fuel, lambda t: _kel._parse_fuel("--fuel", t)),
        "timeout": optional(args.timeout, lambda t: _kel._parse_seconds("--timeout", t)),
        "max_memory": optional(args.max_memory, lambda t: _kel._parse_bytes("--max-memory", t)),
    }


def os_error_text(e: OSError) -> str:
    """'PATH: reason' for a file that cannot be opened, else the error's own words."""
    if e.filename is not None and e.strerror:
        return f"{os.fspath(e.filename)}: {e.strerror}"
    return str(e)


def main(argv=None) -> int:
    args = parser().parse_args(argv)
    from . import plot, sweep
    try:
        if args.command == "label":
            from . import label
            counts = label.label_rows(args.file, args.out, jobs=args.jobs, timeout=args.timeout,
                                      program=args.solver)
            print(f"labelled {sum(counts.values())} rows of {args.file} into {args.out}: "
                  f"{counts[True]} satisfiable, {counts[False]} unsatisfiable, "
                  f"{counts[None]} without a verdict")
            return 0
        if args.command == "sweep":
            limits = sweep_limits(args)
            sizes = sweep.parse_sizes(args.num_variables)
            permilles = sweep.parse_permilles(args.permille)
            if args.plot:
                plot.check_picture_path(args.plot)  # before the work, not after it
            rows = sweep.run_sweep(sizes, permilles, limits["nonces"], args.out,
                                   jobs=limits["jobs"], module=args.module, fuel=limits["fuel"],
                                   seed=args.seed, progress=not args.quiet,
                                   timeout=limits["timeout"], max_memory=limits["max_memory"])
            print(f"wrote {rows} rows to {args.out}")
            files = [args.out]
            out = args.plot
            title = None
        else:
            files, out, title = args.files, args.out, args.title
            plot.check_picture_path(out)
            if args.kind != "transition":
                from . import figures
                draw = {"cactus": figures.draw_cactus, "scatter": figures.draw_scatter,
                        "fuel": figures.draw_fuel}[args.kind]
                draw(figures.load_runs(files), out, title)
                print(f"drew {out}")
                return 0
        if out:
            points = plot.collect_modules(files)
            plot.draw(points, out, title)
            print(plot.table(points))
            print(f"drew {out}")
    except MissingDependency as e:
        print(f"python3 -m kel: {e}", file=sys.stderr)
        return 1
    except (ValueError, TypeError) as e:
        print(f"python3 -m kel: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"python3 -m kel: {os_error_text(e)}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print("python3 -m kel: interrupted; the children were stopped", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
