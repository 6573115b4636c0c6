#!/usr/bin/env bash
# solver_bench's modes as scripts/bench-peers and a user run them. measure: one line of figures
# that agree with the kel command's run of the same file, one search time per pair, and a
# refusal (status 1 with the reason, or 2 with the usage) of what it cannot measure. prepare:
# one line per size with one time per repetition, and the usage for what it cannot take. Without
# a mode: the Google Benchmark programs, each of which must run without an error.
#   solver_bench_test.sh SOLVER_BENCH KEL MODULE SCRATCH
set -euo pipefail
bench="$(realpath "$1")" kel="$(realpath "$2")" module="$(realpath "$3")" scratch="$4"
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Runs "$@" with its output in out.txt and err.txt, and its exit status in $status.
run() {
  set +e
  "$@" >out.txt 2>err.txt
  status=$?
  set -e
}
# "$@" must end with status 2 and the usage line `usage`, the first argument.
expect_usage() {
  local usage="$1"
  shift
  run "$@"
  [ "$status" -eq 2 ] || fail "$*: status $status, not 2"
  grep -qF -- "$usage" err.txt || fail "$*: no usage in: $(cat err.txt)"
}

# Random 3-clause formulas from a fixed linear congruential stream: N variables, M clauses,
# literals positive with probability P percent.
write_formula() { # N M P FILE
  python3 - "$@" <<'PY'
import sys
n, m, p, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
state = 12345
def draw(k):
    global state
    state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
    return (state >> 33) % k
lines = ["c seed " + "07" * 32, "p cnf %d %d" % (n, m)]
for _ in range(m):
    clause = []
    while len(clause) < 3:
        v = draw(n) + 1
        if v not in clause and -v not in clause:
            clause.append(v if draw(100) < p else -v)
    lines.append(" ".join(map(str, clause)) + " 0")
open(path, "w").write("\n".join(lines) + "\n")
PY
}

# --- a formula the search does not solve: the figures ------------------------------------
write_formula 300 1500 55 hard.cnf
if ! "$bench" measure hard.cnf 3 >out.txt 2>err.txt; then
  fail "measure hard.cnf 3 failed: $(cat err.txt)"
else
  [ "$(wc -l <out.txt)" -eq 1 ] || fail "measure printed $(wc -l <out.txt) lines, not one"
  line="$(cat out.txt)"
  value() { sed -n "s/.*\(^\| \)$1=\([^ ]*\).*/\2/p" <<<"$line"; }
  for key in flips metered_call_s metered_prep_s unmetered_call_s unmetered_prep_s fuel_call \
      fuel_prep peak_bytes loop_s replay_dependent_s replay_independent_s replay_on_breaks_s \
      replay_renumbered_s hooks_call hooks_prep flushes_call flushes_prep; do
    v="$(value "$key")"
    [[ "$v" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { fail "$key is '$v', not a number"; continue; }
    case "$key" in flushes_prep) ;; *) python3 -c "import sys; sys.exit(not float('$v') > 0)" ||
      fail "$key is $v, not positive" ;; esac
  done
  [ "$(value flips)" = 7500 ] || fail "flips=$(value flips), not 25 per variable (7500)"
  for key in metered_search_s unmetered_search_s; do
    [[ "$(value "$key")" =~ ^[0-9.]+,[0-9.]+,[0-9.]+$ ]] ||
      fail "$key=$(value "$key") does not list three pairs"
  done
  python3 -c "import sys; sys.exit(not int('$(value fuel_call)') > int('$(value fuel_prep)'))" ||
    fail "fuel_call $(value fuel_call) is not above fuel_prep $(value fuel_prep)"
  # The metered call is the one the kel command makes: the same fuel and peak.
  "$kel" solve --module "$module" --cnf hard.cnf >solve.txt
  used="$(sed -n 's/^c fuel budget [0-9]*, used \([0-9]*\),.*/\1/p' solve.txt)"
  peak="$(sed -n 's/^c memory total [0-9]*, current [0-9]*, peak \([0-9]*\)$/\1/p' solve.txt)"
  [ -n "$used" ] && [ "$used" = "$(value fuel_call)" ] ||
    fail "fuel_call $(value fuel_call), kel solve used '$used'"
  [ -n "$peak" ] && [ "$peak" = "$(value peak_bytes)" ] ||
    fail "peak_bytes $(value peak_bytes), kel solve's peak '$peak'"
fi
"$bench" measure hard.cnf >one.txt 2>err.txt || fail "measure without PAIRS failed: $(cat err.txt)"
grep -Eq ' metered_search_s=[0-9.]+ unmetered_search_s=[0-9.]+$' one.txt ||
  fail "measure without PAIRS does not list one pair: $(cat one.txt)"

# --- what cannot be measured: status 1 and the reason ------------------------------------
write_formula 300 1500 50 balanced.cnf # about as many positive literals as negative
write_formula 300 600 55 easy.cnf      # solved long before 25 flips per variable
printf 'c seed %s\np cnf 3 4\n1 0\n-1 0\n1 2 3 0\n-2 3 1 0\n' "$(printf '07%.0s' {1..32})" \
  >contradiction.cnf
while read -r file reason; do
  run "$bench" measure "$file" 2
  [ "$status" -eq 1 ] || fail "measure $file: status $status, not 1"
  [ ! -s out.txt ] || fail "measure $file printed figures: $(cat out.txt)"
  grep -q -- "$reason" err.txt || fail "measure $file: no '$reason' in: $(cat err.txt)"
done <<'CASES'
balanced.cnf the module skips this formula
easy.cnf was solved
contradiction.cnf contradictory
missing.cnf missing.cnf
CASES

# --- usage errors: status 2 and the usage --------------------------------------------------
for pairs in 0 -1 1x 1001 ''; do
  expect_usage 'usage: solver_bench measure FILE.cnf [PAIRS]' "$bench" measure hard.cnf "$pairs"
done

# --- prepare ---------------------------------------------------------------------------------
if "$bench" prepare 2 1000 2000 >out.txt 2>err.txt; then
  grep -Eqx 'variables=1000 prep_s=[0-9.]+,[0-9.]+' <(sed -n 1p out.txt) &&
    grep -Eqx 'variables=2000 prep_s=[0-9.]+,[0-9.]+' <(sed -n 2p out.txt) &&
    [ "$(wc -l <out.txt)" -eq 2 ] || fail "prepare 2 1000 2000 printed: $(cat out.txt)"
else
  fail "prepare 2 1000 2000 failed: $(cat err.txt)"
fi
for args in "0 1000" "1001 1000" "1 1x" "1 2" "x 1000" "1"; do
  # shellcheck disable=SC2086 # the cases are word lists
  expect_usage 'usage: solver_bench prepare REPS VARIABLES...' "$bench" prepare $args
done

# --- the Google Benchmark mode: each benchmark runs without an error -------------------------
# One size of each (the flips' two modules at least 2 s each); a call that fails or leaves
# flips unused, or a formula the module would skip, marks its benchmark with an error.
filter='BM_EntryPointFlips/variables:10000/|BM_Preparation/variables:10000$'
filter+='|BM_LongClauseSimplification/literals:100000$'
if "$bench" --benchmark_filter="$filter" --benchmark_format=json >bm.json 2>err.txt; then
  python3 - bm.json >bm.txt <<'PY' || fail "benchmarks: $(cat bm.txt)"
import json, sys
runs = {b["name"].split("/min_time")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
expected = {"BM_EntryPointFlips/variables:10000/metered:0": "unmetered",
            "BM_EntryPointFlips/variables:10000/metered:1": "metered",
            "BM_Preparation/variables:10000": None,
            "BM_LongClauseSimplification/literals:100000": None}
problems = [] if sorted(runs) == sorted(expected) else ["ran %s" % sorted(runs)]
for name, label in expected.items():
    b = runs.get(name)
    if b is None:
        continue
    if b.get("error_occurred"):
        problems.append("%s: %s" % (name, b.get("error_message")))
    elif not b["iterations"] > 0:
        problems.append("%s ran no iteration" % name)
    elif label is not None and ((b.get("label"), b.get("flips")) != (label, 250000) or
                                not b.get("flips_per_second", 0) > 0):
        problems.append("%s: label %r, flips %r, flips_per_second %r" % (
            name, b.get("label"), b.get("flips"), b.get("flips_per_second")))
literals = runs.get("BM_LongClauseSimplification/literals:100000", {}).get("literals")
if literals != 100001:
    problems.append("the long clause has %r literals, not 100001" % literals)
print("; ".join(problems))
sys.exit(1 if problems else 0)
PY
else
  fail "the benchmarks failed: $(cat err.txt)"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "solver_bench: all cases agree"
