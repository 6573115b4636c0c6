#!/bin/bash
# One shard of a kel benchmark per array task; kel-summarize.sbatch merges them afterwards.
# From the repository root:
#   jobid=$(sbatch --parsable examples/slurm/kel-bench.sbatch)
#   sbatch --dependency=afterok:$jobid examples/slurm/kel-summarize.sbatch
# Settings come from the environment of sbatch, which the tasks inherit (KEL_NONCES=1000 sbatch
# ...); a track has a comma, which --export=NAME=VALUE would split:
#   KEL          the kel executable                     (build/kel)
#   KEL_TRACK    the track                              (num_variables=5000,clauses_to_variables_permille=4200)
#   KEL_NONCES   challenges in the whole benchmark      (100000)
#   KEL_SHARDS   number of shards                       (the array's task count, 16 as below;
#                                                        the array must then be 0-(N-1))
#   KEL_RESULTS  folder of the shard-K.jsonl files      (results)
#   KEL_FUEL, KEL_SEED   passed as --fuel and --seed when set (else kel's defaults)
# kel bench runs --jobs = the task's CPUs. A preempted or requeued task continues its own
# shard-K.jsonl.partial with --resume; the rows come out the same as an uninterrupted run.
# A task fails when kel bench does, except when only some challenges failed (status 8).
#SBATCH --job-name=kel-bench
#SBATCH --array=0-15
#SBATCH --cpus-per-task=16
#SBATCH --time=02:00:00
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=kel-bench-%A_%a.out
set -euo pipefail

kel="${KEL:-build/kel}"
track="${KEL_TRACK:-num_variables=5000,clauses_to_variables_permille=4200}"
nonces="${KEL_NONCES:-100000}"
results="${KEL_RESULTS:-results}"
shard="${SLURM_ARRAY_TASK_ID:?run this as a job array: sbatch --array=0-N-1}"

fail() {
  echo "kel-bench.sbatch: $*" >&2
  exit 2
}
# Without KEL_SHARDS the array is the whole benchmark, so it must be 0-(N-1). With it, any
# tasks of it (a failed one resubmitted with --array=K).
if [ -n "${KEL_SHARDS:-}" ]; then
  shards="$KEL_SHARDS"
else
  shards="$SLURM_ARRAY_TASK_COUNT"
  if [ "$SLURM_ARRAY_TASK_MIN" != 0 ] || [ "$SLURM_ARRAY_TASK_MAX" != $((shards - 1)) ]; then
    fail "the array is not 0-$((shards - 1)) but $SLURM_ARRAY_TASK_MIN-$SLURM_ARRAY_TASK_MAX with $shards tasks: set KEL_SHARDS to the number of shards"
  fi
fi

mkdir -p "$results"
out="$results/shard-$shard.jsonl"
args=(bench --track "$track" --nonces "$nonces" --shard "$shard/$shards" --out "$out"
      --jobs "${SLURM_CPUS_PER_TASK:-$(nproc)}")
if [ -n "${KEL_FUEL:-}" ]; then args+=(--fuel "$KEL_FUEL"); fi
if [ -n "${KEL_SEED:-}" ]; then args+=(--seed "$KEL_SEED"); fi
if [ -e "$out.partial" ]; then
  echo "kel-bench.sbatch: shard $shard/$shards resumes $out.partial ($(wc -l <"$out.partial") lines: the run's metadata record and its rows)"
  args+=(--resume)
fi
echo "kel-bench.sbatch: shard $shard/$shards on $(hostname -s), restart ${SLURM_RESTART_COUNT:-0}: $kel ${args[*]}"
status=0
"$kel" "${args[@]}" || status=$?
# 8: every challenge ran and some ended in error, crash, timeout or memory limit. The shard is
# complete and its rows count them, so the task succeeds and the summary job runs.
if [ "$status" = 8 ]; then
  echo "kel-bench.sbatch: shard $shard/$shards is complete; some challenges ended in error, crash, timeout or memory limit (the summary counts them)" >&2
  status=0
fi
exit "$status"
