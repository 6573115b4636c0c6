"""python3 -m kel sweep | plot: the phase-transition picture of random 3-SAT."""

import argparse
import sys

EXAMPLES = """examples:
  python3 -m kel sweep --num-variables 50,100,200 --permille 3000:6000:100 --nonces 200 \\
      --out sweep.jsonl --plot sweep.png
  python3 -m kel plot sweep.jsonl --out sweep.png
  python3 -m kel plot shard-0.jsonl shard-1.jsonl --out cluster.png   # kel bench --out files"""


def parser() -> argparse.ArgumentParser:
    from . import DEFAULT_BENCH_TIMEOUT
    p = argparse.ArgumentParser(prog="python3 -m kel", epilog=EXAMPLES,
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                description="Sweeps of the kel solver module over random 3-SAT "
                                            "and their picture.")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sweep", help="bench every size at every clause density, in parallel",
                       epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("--num-variables", required=True, metavar="N,N,...",
                   help="the sizes, e.g. 50,100,200")
    s.add_argument("--permille", required=True, metavar="START:STOP:STEP",
                   help="clauses per 1000 variables, STOP included (3000:6000:100), or P,P,...")
    s.add_argument("--nonces", required=True, type=int, metavar="N",
                   help="challenges per point: nonces 0 to N-1")
    s.add_argument("--out", required=True, metavar="FILE.jsonl",
                   help="one row per challenge (kel bench --out rows with passes_filter)")
    s.add_argument("--plot", metavar="FILE.png", help="draw the picture too")
    s.add_argument("--jobs", type=int, help="child processes at once (default: every core)")
    s.add_argument("--module", help="the solver module (default: the package's libfilter_sat.so)")
    s.add_argument("--fuel", type=int, help="fuel budget of each call (default 10^12)")
    s.add_argument("--seed", default="0" * 64, help="base seed, 64 hex digits (default zero)")
    s.add_argument("--timeout", type=float, metavar="SECONDS",
                   help="wall-clock limit of each call, as kel bench's (default: "
                        f"{DEFAULT_BENCH_TIMEOUT:g}); a call past it has the outcome timeout")
    s.add_argument("--max-memory", metavar="BYTES",
                   help="bytes the module may hold in each call, suffix K, M or G, as kel "
                        "bench's (default: the machine's memory divided by --jobs); a call "
                        "past it has the outcome memory_limit")
    s.add_argument("--quiet", action="store_true", help="no progress line on standard error")
    d = sub.add_parser("plot", help="draw the picture from JSONL files alone",
                       epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    d.add_argument("files", nargs="+", metavar="FILE.jsonl",
                   help="rows of python3 -m kel sweep or kel bench --out (shards may be mixed)")
    d.add_argument("--out", required=True, metavar="FILE.png", help="the picture (PNG, SVG, PDF)")
    d.add_argument("--title", help="the title over the top panel")
    return p


def main(argv=None) -> int:
    args = parser().parse_args(argv)
    from . import plot, sweep
    try:
        if args.command == "sweep":
            if args.nonces < 1:
                raise ValueError(f"bad --nonces {args.nonces}: expected at least 1")
            sizes = sweep.parse_sizes(args.num_variables)
            permilles = sweep.parse_permilles(args.permille)
            rows = sweep.run_sweep(sizes, permilles, args.nonces, args.out, jobs=args.jobs,
                                   module=args.module, fuel=args.fuel, seed=args.seed,
                                   progress=not args.quiet, timeout=args.timeout,
                                   max_memory=args.max_memory)
            print(f"wrote {rows} rows to {args.out}")
            files = [args.out]
            out = args.plot
            title = None
        else:
            files, out, title = args.files, args.out, args.title
        if out:
            points = plot.collect(files)
            plot.draw(points, out, title)
            print(plot.table(points))
            print(f"drew {out}")
    except (ValueError, TypeError) as e:
        print(f"python3 -m kel: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"python3 -m kel: {e}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print("python3 -m kel: interrupted; the children were stopped", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
