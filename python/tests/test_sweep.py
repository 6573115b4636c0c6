# python3 -m kel sweep and plot on a tiny sweep: the rows are kel bench's, the picture is drawn
# from them, and kel bench shards draw the same points.
import re
import subprocess
import sys

import pytest

import kel
from kel import plot
from conftest import BUILD, json_rows, python_env, without_seconds

SIZES, PERMILLES, NONCES = [12, 30], [3000, 4200, 5400], 6
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def run_module(*args, cwd):
    return subprocess.run([sys.executable, "-m", "kel", *map(str, args)], capture_output=True,
                          text=True, env=python_env(), cwd=cwd, timeout=300)


def track(n, permille):
    return f"num_variables={n},clauses_to_variables_permille={permille}"


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sweep")
    done = run_module("sweep", "--num-variables", "12,30", "--permille", "3000:5400:1200",
                      "--nonces", NONCES, "--jobs", 3, "--out", "s.jsonl", "--plot", "s.png",
                      cwd=folder)
    assert done.returncode == 0, done.stderr
    assert f"wrote {len(SIZES) * len(PERMILLES) * NONCES} rows to s.jsonl" in done.stdout
    assert "sweep [" in done.stderr  # the progress line
    return folder


def test_sweep_rows_are_kel_bench_rows_in_order(sweep, run_kel, tmp_path):
    rows = json_rows(sweep / "s.jsonl")
    order = [(row["track"], row["nonce"]) for row in rows]
    assert order == [(track(n, p), nonce) for n in SIZES for p in PERMILLES
                     for nonce in range(NONCES)]
    for n, p in [(12, 3000), (30, 5400)]:
        out = tmp_path / f"{n}-{p}.jsonl"
        run_kel("bench", "--track", track(n, p), "--nonces", NONCES, "--out", out,
                check_status=0)
        mine = [without_seconds(row) for row in rows if row["track"] == track(n, p)]
        for row in mine:
            row.pop("passes_filter")
        assert mine == [without_seconds(row) for row in json_rows(out)]


def test_sweep_filter_column_agrees_with_the_module(sweep):
    rows = json_rows(sweep / "s.jsonl")
    for row in rows:
        n, p = map(int, re.findall(r"\d+", row["track"]))
        assert row["passes_filter"] == kel.generate(row["seed"], n, p).passes_filter()
        if not row["passes_filter"]:
            # The module stopped after its all-false report.
            assert (row["outcome"], row["reports"]) == ("unknown", 1)
    assert any(not row["passes_filter"] for row in rows)


def test_sweep_lines_are_in_the_writers_form(sweep):
    # Each line as kel's one writer writes that row: nothing appended or reordered after it.
    lines = (sweep / "s.jsonl").read_text().splitlines()
    assert len(lines) == len(SIZES) * len(PERMILLES) * NONCES
    for line in lines:
        assert kel._kel._write_row(line) == line


def test_sweep_draws_a_png_and_plot_redraws_it_from_the_jsonl(sweep):
    drawn = (sweep / "s.png").read_bytes()
    assert drawn.startswith(PNG_MAGIC) and len(drawn) > 10000
    done = run_module("plot", "s.jsonl", "--out", "again.png", cwd=sweep)
    assert done.returncode == 0, done.stderr
    assert (sweep / "again.png").read_bytes().startswith(PNG_MAGIC)
    assert "12 variables: solved below 1/2 from" in done.stdout


def test_kel_bench_shards_draw_the_sweep_points(sweep, run_kel, tmp_path):
    shards = []
    for p in PERMILLES:
        for k in range(2):
            out = tmp_path / f"{p}-{k}.jsonl"
            run_kel("bench", "--track", track(30, p), "--nonces", NONCES, "--shard", f"{k}/2",
                    "--out", out, check_status=0)
            shards.append(out)
    from_shards = plot.collect(shards)
    from_sweep = {key: point for key, point in plot.collect([sweep / "s.jsonl"]).items()
                  if key[0] == 30}
    assert from_shards.keys() == from_sweep.keys()
    for key, point in from_shards.items():
        other = from_sweep[key]
        assert (point.challenges, point.solved, point.skipped, sorted(point.fuel)) == \
            (other.challenges, other.solved, other.skipped, sorted(other.fuel))
    done = run_module("plot", *shards, "--out", tmp_path / "shards.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # A shard given twice is the same challenges twice.
    twice = run_module("plot", shards[0], shards[0], "--out", tmp_path / "x.png", cwd=tmp_path)
    assert twice.returncode == 2 and "again" in twice.stderr


def test_fuel_percentiles_are_kel_summarize_ones(run_kel, tmp_path):
    out = tmp_path / "run.jsonl"
    run_kel("bench", "--track", track(40, 4200), "--nonces", 37, "--out", out, check_status=0)
    summary = run_kel("summarize", out, check_status=0).stdout
    median, p95 = map(int, re.search(r"fuel used\s+median (\d+), p95 (\d+)", summary).groups())
    (point,) = plot.collect([out]).values()
    assert (point.fuel_percentile(500), point.fuel_percentile(950)) == (median, p95)


@pytest.mark.parametrize("args,words", [
    (["--num-variables", "10", "--permille", "5000:3000:100"], "bad --permille '5000:3000:100'"),
    (["--num-variables", "10,x", "--permille", "3000"], "bad --num-variables '10,x'"),
    (["--num-variables", "0", "--permille", "3000"], "every size must be at least 1"),
    (["--num-variables", "10", "--permille", "3000", "--seed", "00"], "bad --seed '00'"),
    (["--num-variables", "10", "--permille", "-5"], "bad --permille '-5'"),
    # The numbers of kel bench's options, in kel bench's words.
    (["--num-variables", "10", "--permille", "3000", "--nonces", "x"],
     "bad --nonces 'x': expected a whole number from 1 to 1000000000000"),
    (["--num-variables", "10", "--permille", "3000", "--jobs", "0"],
     "bad --jobs '0': expected a whole number from 1 to 4096"),
    (["--num-variables", "10", "--permille", "3000", "--fuel", "-1"], "bad --fuel '-1'"),
    (["--num-variables", "10", "--permille", "3000", "--timeout", "0"],
     "bad --timeout '0': expected seconds above 0"),
    (["--num-variables", "10", "--permille", "3000", "--max-memory", "3Q"],
     "bad --max-memory '3Q': expected bytes"),
    # The picture's name is checked before the work, not after it.
    (["--num-variables", "10", "--permille", "3000", "--plot", "x.xyz"],
     "bad picture name 'x.xyz'"),
])
def test_bad_sweep_arguments_exit_2(tmp_path, args, words):
    done = run_module("sweep", "--nonces", 2, *args, "--out", "x.jsonl", cwd=tmp_path)
    assert done.returncode == 2
    assert words in done.stderr
    assert not (tmp_path / "x.jsonl").exists()


def test_sweep_and_plot_name_the_file_they_cannot_open(tmp_path):
    done = run_module("sweep", "--num-variables", "10", "--permille", "3000", "--nonces", 1,
                      "--out", "x.jsonl", "--plot", "no/such/x.png", cwd=tmp_path)
    assert done.returncode == 3 and "no/such/x.png" in done.stderr
    assert not (tmp_path / "x.jsonl").exists()
    done = run_module("plot", "missing.jsonl", "--out", "x.png", cwd=tmp_path)
    assert done.returncode == 3
    assert "python3 -m kel: missing.jsonl: No such file or directory" in done.stderr


def test_sweep_with_a_timeout_writes_kel_bench_rows_and_draws_them(run_kel, tmp_path):
    loop = BUILD / "tests" / "host" / "libkel_fake_loop.so"
    done = run_module("sweep", "--num-variables", "10", "--permille", "3000", "--nonces", 3,
                      "--module", loop, "--timeout", "0.2", "--out", "t.jsonl", "--plot",
                      "t.png", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "without a verdict: 3 timeout" in done.stdout
    assert (tmp_path / "t.png").read_bytes().startswith(PNG_MAGIC)
    out = tmp_path / "bench.jsonl"
    run_kel("bench", "--track", track(10, 3000), "--nonces", 3, "--module", loop, "--timeout",
            "0.2", "--out", out, check_status=8)
    mine = json_rows(tmp_path / "t.jsonl")
    for row in mine:
        row.pop("passes_filter")
    strip = lambda row: {k: v for k, v in without_seconds(row).items() if k != "error"}  # noqa
    assert [strip(row) for row in mine] == [strip(row) for row in json_rows(out)]
    assert {row["outcome"] for row in mine} == {"timeout"}


def test_plot_of_rows_without_a_track_exits_2(tmp_path, run_kel):
    cnf = tmp_path / "f.cnf"
    kel.generate(bytes(32), 5, 1000).to_dimacs(cnf)
    (tmp_path / "solve.jsonl").write_text(run_kel("solve", "--cnf", cnf, "--json").stdout)
    done = run_module("plot", "solve.jsonl", "--out", "x.png", cwd=tmp_path)
    assert done.returncode == 2 and "no generated track" in done.stderr


def test_a_sweep_whose_rows_cannot_be_written_stops_with_status_3(tmp_path):
    # The write fails inside the run (the rows are written as they come, from the engine's
    # callback): the error reaches the command as one line and exit status 3.
    done = run_module("sweep", "--num-variables", "30", "--permille", "4000", "--nonces", 3000,
                      "--out", "/dev/full", "--quiet", cwd=tmp_path)
    assert done.returncode == 3, done.stderr
    assert done.stderr.strip().splitlines() == \
        ["python3 -m kel: [Errno 28] No space left on device"]
