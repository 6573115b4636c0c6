#!/bin/bash
# The summary table of a sharded benchmark, once every shard has succeeded:
#   sbatch --dependency=afterok:$jobid examples/slurm/kel-summarize.sbatch
# Writes $KEL_RESULTS/summary.txt. Takes KEL, KEL_NONCES, KEL_SHARDS and KEL_RESULTS from the
# environment as kel-bench.sbatch does (defaults build/kel, 100000, 16, results). The summary
# is checked for completeness (kel summarize --nonces --shards --complete): a shard that is
# cut short or lacks nonces fails this job (exit status 3) and writes no summary.txt.
#SBATCH --job-name=kel-summarize
#SBATCH --cpus-per-task=1
#SBATCH --time=00:30:00
#SBATCH --output=kel-summarize-%j.out
set -euo pipefail

kel="${KEL:-build/kel}"
nonces="${KEL_NONCES:-100000}"
shards="${KEL_SHARDS:-16}"
results="${KEL_RESULTS:-results}"

# Exactly the shards of this benchmark: a stale shard-K.jsonl of an earlier, larger run in
# the same folder is not merged, and a missing one is an error.
files=()
for ((k = 0; k < shards; k++)); do
  f="$results/shard-$k.jsonl"
  [ -e "$f" ] || { echo "kel-summarize.sbatch: $f is missing" >&2; exit 3; }
  files+=("$f")
done
"$kel" summarize "${files[@]}" --nonces "$nonces" --shards "$shards" --complete \
  >"$results/summary.txt.partial" || {
  status=$?
  rm -f "$results/summary.txt.partial"
  echo "kel-summarize.sbatch: the shards in $results are not the complete benchmark of $nonces nonces in $shards shards (kel summarize exit status $status)" >&2
  exit "$status"
}
mv "$results/summary.txt.partial" "$results/summary.txt"
cat "$results/summary.txt"
