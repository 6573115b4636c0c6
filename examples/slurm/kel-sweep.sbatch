#!/bin/bash
# A sweep over many tracks, one array task per track: every size of KEL_SIZES at every
# clause density of KEL_PERMILLES (START:STOP:STEP per mille, STOP included), each task one
# kel bench of KEL_NONCES nonces into $KEL_RESULTS/<track>.jsonl. From the repository root:
#   export KEL_SIZES="50 100 200" KEL_PERMILLES=3000:6000:100   # 3 x 31 tracks
#   sbatch --array=0-92 examples/slurm/kel-sweep.sbatch
# then draw the picture from every file (the rows of kel bench --out):
#   python3 -m kel plot sweep/*.jsonl --out sweep.png
# The array must be 0-(number of tracks - 1); a task fails at once otherwise. Tasks are
# requeueable and resume their file; kel bench's status 8 (some challenges failed, all ran)
# is a finished track. Settings (environment of sbatch):
#   KEL          the kel executable            (build/kel)
#   KEL_SIZES    numbers of variables          (50 100 200)
#   KEL_PERMILLES  START:STOP:STEP             (3000:6000:100)
#   KEL_NONCES   challenges per track          (200)
#   KEL_RESULTS  folder of the track files     (sweep)
#   KEL_FUEL, KEL_SEED   passed as --fuel and --seed when set
#SBATCH --job-name=kel-sweep
#SBATCH --cpus-per-task=4
#SBATCH --time=01:00:00
#SBATCH --requeue
#SBATCH --open-mode=append
#SBATCH --output=kel-sweep-%A_%a.out
set -euo pipefail

kel="${KEL:-build/kel}"
read -r -a sizes <<<"${KEL_SIZES:-50 100 200}"
permilles="${KEL_PERMILLES:-3000:6000:100}"
nonces="${KEL_NONCES:-200}"
results="${KEL_RESULTS:-sweep}"
task="${SLURM_ARRAY_TASK_ID:?run this as a job array: sbatch --array=0-N-1}"

fail() {
  echo "kel-sweep.sbatch: $*" >&2
  exit 2
}
IFS=: read -r start stop step <<<"$permilles"
[[ "$start" =~ ^[0-9]+$ && "$stop" =~ ^[0-9]+$ && "$step" =~ ^[1-9][0-9]*$ && start -le stop ]] ||
  fail "bad KEL_PERMILLES '$permilles': expected START:STOP:STEP"
[ ${#sizes[@]} -gt 0 ] || fail "KEL_SIZES is empty"
densities=$(((stop - start) / step + 1))
tracks=$((${#sizes[@]} * densities))
if [ "${SLURM_ARRAY_TASK_MIN:-0}" != 0 ] || [ "${SLURM_ARRAY_TASK_MAX:-}" != $((tracks - 1)) ]; then
  fail "the array must be 0-$((tracks - 1)) for ${#sizes[@]} sizes x $densities densities, not ${SLURM_ARRAY_TASK_MIN:-?}-${SLURM_ARRAY_TASK_MAX:-?}"
fi
size="${sizes[task / densities]}"
permille=$((start + (task % densities) * step))
track="num_variables=$size,clauses_to_variables_permille=$permille"

mkdir -p "$results"
out="$results/$track.jsonl"
if [ -e "$out" ] && [ ! -e "$out.partial" ]; then
  echo "kel-sweep.sbatch: $track is complete already"
  exit 0
fi
args=(bench --track "$track" --nonces "$nonces" --out "$out" --jobs "${SLURM_CPUS_PER_TASK:-$(nproc)}")
if [ -n "${KEL_FUEL:-}" ]; then args+=(--fuel "$KEL_FUEL"); fi
if [ -n "${KEL_SEED:-}" ]; then args+=(--seed "$KEL_SEED"); fi
if [ -e "$out.partial" ]; then args+=(--resume); fi
echo "kel-sweep.sbatch: task $task of $tracks on $(hostname -s): $kel ${args[*]}"
status=0
"$kel" "${args[@]}" || status=$?
if [ "$status" = 8 ]; then
  echo "kel-sweep.sbatch: $track is complete; some challenges failed (the rows count them)" >&2
  status=0
fi
exit "$status"
