#!/usr/bin/env bash
# Submits an impact-sim sweep to Slurm as a job array of shards (impact-sim sweep --shard I/N,
# one array task each) and a merge job that starts once every shard has ended well; prints the
# job ids and where the result will be.
#
# Usage: scripts/sweep-slurm.sh --shared DIR --shards N [--sim PATH] [--cpus C]
#                               [--sbatch "OPTIONS"] -- RECORDING.csv... [SWEEP OPTIONS]
#   --shared DIR  a folder every node sees at the same path: it must hold (or reach at the same
#                 paths) the simulator, the recordings and the chip image of --image; the
#                 shards' CSVs (DIR/parts), the logs (DIR/logs) and the result (DIR/sweep.csv,
#                 DIR/sweep.html) are written there
#   --shards N    array tasks (each runs about 1/N of the runs)
#   --sim PATH    the simulator (default DIR/bin/impact-sim)
#   --cpus C      cores per task: its worker processes (default 1)
#   --sbatch "…"  more options for both sbatch calls (e.g. "--partition=long --time=4:00:00")
# A shard that is run again (requeued, or the script's command run by hand) resumes from what
# its earlier attempt wrote.
set -euo pipefail

shared="" shards="" sim="" cpus=1 extra=""
while [ $# -gt 0 ]; do
  case "$1" in
    --shared) shared=$2; shift 2 ;;
    --shards) shards=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --sbatch) extra=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "sweep-slurm: unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
if [ -z "$shared" ] || [ -z "$shards" ] || [ $# -eq 0 ]; then
  echo "usage: $0 --shared DIR --shards N [--sim PATH] [--cpus C] [--sbatch OPTIONS] -- RECORDING.csv... [SWEEP OPTIONS]" >&2
  exit 2
fi
case "$shards" in '' | *[!0-9]* | 0) echo "sweep-slurm: --shards takes a number above 0" >&2; exit 2 ;; esac
shared=$(realpath "$shared")
sim=$(realpath "${sim:-$shared/bin/impact-sim}")
[ -x "$sim" ] || { echo "sweep-slurm: no simulator at $sim (--sim PATH)" >&2; exit 2; }
mkdir -p "$shared/parts" "$shared/logs"

# The sweep's own arguments, quoted for the batch scripts.
args=$(printf ' %q' "$@")
cat >"$shared/shard.sbatch" <<EOF
#!/usr/bin/env bash
#SBATCH --job-name=impact-sweep
#SBATCH --cpus-per-task=$cpus
#SBATCH --output=$shared/logs/shard-%a.log
set -euo pipefail
part=$shared/parts/shard-\$SLURM_ARRAY_TASK_ID.csv
resume=()
if [ -s "\$part" ]; then
  mv -f "\$part" "\$part.earlier"
  resume=(--resume "\$part.earlier")
fi
$(printf '%q' "$sim") sweep$args --shard "\$SLURM_ARRAY_TASK_ID/$shards" --jobs $cpus --yes \\
  --progress-every 60s "\${resume[@]}" --csv "\$part"
rm -f "\$part.earlier"
EOF
parts=""
for i in $(seq 1 "$shards"); do
  parts+=" $(printf '%q' "$shared/parts/shard-$i.csv")"
done
cat >"$shared/merge.sbatch" <<EOF
#!/usr/bin/env bash
#SBATCH --job-name=impact-sweep-merge
#SBATCH --output=$shared/logs/merge.log
set -euo pipefail
$(printf '%q' "$sim") sweep merge$parts --csv $(printf '%q' "$shared/sweep.csv") \\
  --html $(printf '%q' "$shared/sweep.html")
EOF
# shellcheck disable=SC2086 # the extra options are words
array=$(sbatch --parsable $extra --array="1-$shards" "$shared/shard.sbatch")
array=${array%%;*}
# shellcheck disable=SC2086
merge=$(sbatch --parsable $extra --dependency="afterok:$array" "$shared/merge.sbatch")
merge=${merge%%;*}
echo "sweep-slurm: shards: job array $array (1-$shards), merge: job $merge"
echo "sweep-slurm: the result will be $shared/sweep.csv and $shared/sweep.html (logs in $shared/logs)"
echo "$array $merge" >"$shared/jobs"
