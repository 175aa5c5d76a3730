#!/usr/bin/env bash
# Runs the fast fuzz target of the serial reception from its seeds: JOBS workers for SECONDS
# each, every worker with its own seed and corpus. Prints one summary line (inputs, coverage,
# inputs per second) and exits non-zero when a worker found a fault; its log and the input
# that shows the fault stay in WORKDIR.
# Usage: run_fuzz.sh FUZZ_BINARY SECONDS JOBS WORKDIR [FIRST_SEED]   (seeds FIRST_SEED.., 1..)
set -euo pipefail
if [ $# -lt 4 ] || [ $# -gt 5 ]; then
  echo "usage: $0 FUZZ_BINARY SECONDS JOBS WORKDIR [FIRST_SEED]" >&2
  exit 2
fi
bin=$1 seconds=$2 jobs=$3 work=$4 first_seed=${5:-1}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/seeds"
python3 "$here/fuzz_seeds.py" "$work/seeds"

pids=()
for ((j = 1; j <= jobs; j++)); do
  mkdir -p "$work/corpus$j"
  "$bin" "$work/corpus$j" "$work/seeds" -seed="$((first_seed + j - 1))" -max_total_time="$seconds" -max_len=600 \
    -len_control=0 -timeout=10 -print_final_stats=1 -artifact_prefix="$work/fault$j-" \
    >"$work/log$j" 2>&1 &
  pids+=($!)
done
failed=0
for ((j = 1; j <= jobs; j++)); do
  if ! wait "${pids[$((j - 1))]}"; then
    echo "worker $j found a fault: $work/log$j" >&2
    grep -E "ERROR|abort|SUMMARY|Test unit written" "$work/log$j" >&2 || true
    failed=1
  fi
done

# Inputs and speed from each worker; coverage of all their corpora together.
inputs=0
rate=0
for ((j = 1; j <= jobs; j++)); do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log$j")
  r=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log$j")
  inputs=$((inputs + ${n:-0}))
  rate=$((rate + ${r:-0}))
done
corpora=()
for ((j = 1; j <= jobs; j++)); do
  corpora+=("$work/corpus$j")
done
"$bin" -runs=0 -artifact_prefix="$work/coverage-" "$work/seeds" "${corpora[@]}" \
  >"$work/coverage" 2>&1 || true
cov=$(sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p' "$work/coverage" | tail -1)
echo "fuzz_reception: inputs $inputs, coverage ${cov:-unknown}, inputs per second $rate" \
  "($jobs workers of ${seconds} s, $((rate / jobs)) per worker)"
exit $failed
