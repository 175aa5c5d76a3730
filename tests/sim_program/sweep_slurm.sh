#!/usr/bin/env bash
# A sweep as a Slurm job array on a one-node cluster started here for the test: munge,
# slurmctld and slurmd in a temporary folder with a generated slurm.conf (this machine as the
# node localhost). scripts/sweep-slurm.sh submits 4 shards and the merge; the merged CSV must be
# the one the same sweep gives on one machine, byte for byte. Every daemon started is stopped
# by its process id and the folder removed. Exit 77 (skipped) when the daemons cannot run here.
# Usage: sweep_slurm.sh IMPACT_SIM REPO_DIR
set -uo pipefail
sim=$(realpath "$1")
repo=$(realpath "$2")
skip() { echo "SKIPPED: $*" >&2; exit 77; }
for d in munged slurmctld slurmd sbatch squeue sinfo; do
  command -v "$d" >/dev/null || [ -x "/usr/sbin/$d" ] || skip "$d is not installed (scripts/deps.sh all)"
done
PATH=$PATH:/usr/sbin
tmp=$(mktemp -d /tmp/impact-slurm-XXXXXX)
chmod 700 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; for f in "$tmp"/*.log "$tmp"/shared/logs/*.log; do [ -f "$f" ] && { echo "== $f"; tail -20 "$f"; }; done >&2; exit 1; }

# munge: a key of its own and a socket in the folder.
mkdir -p "$tmp/munge" && chmod 700 "$tmp/munge"
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge/munge.key"
munged --foreground --force --key-file="$tmp/munge/munge.key" --socket="$tmp/munge/socket" \
  --pid-file="$tmp/munge/pid" --log-file="$tmp/munge.log" --seed-file="$tmp/munge/seed" \
  >"$tmp/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$tmp/munge/socket" ] && break; sleep 0.1; done
[ -S "$tmp/munge/socket" ] || skip "munged does not start here: $(tail -3 "$tmp/munge.log" 2>/dev/null)"

# Ports nobody listens on.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 30000))
    if ! ss -ltn "sport = :$p" 2>/dev/null | grep -q LISTEN; then echo "$p"; return; fi
  done
  echo 46817
}
ctl_port=$(free_port)
d_port=$(free_port)
cpus=4
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/shared"
cat >"$tmp/slurm.conf" <<EOF
ClusterName=impacttest
SlurmctldHost=localhost
SlurmctldPort=$ctl_port
SlurmdPort=$d_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$tmp/slurm.conf
slurmctld -D -i -f "$SLURM_CONF" >"$tmp/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" >"$tmp/slurmd.out" 2>&1 &
pids+=($!)
up=""
for _ in $(seq 300); do
  state=$(sinfo -h -n localhost -o %t 2>/dev/null | head -1)
  case "$state" in idle*) up=1; break ;; esac
  kill -0 "${pids[1]}" 2>/dev/null || break
  kill -0 "${pids[2]}" 2>/dev/null || break
  sleep 0.2
done
[ -n "$up" ] || skip "slurmctld and slurmd do not come up here (node state '$state'): $(tail -3 "$tmp/slurmctld.log" "$tmp/slurmd.log" "$tmp/slurmd.out" 2>/dev/null)"

# The sweep: its recording in the shared folder, 2 x 3 configurations at 2 phases.
printf 'time (s),x (g),y (g),z (g)\n0,0,0,1\n0.5,0,0,1\n0.5,0,0,4\n0.56,0,0,4\n0.56,0,0,1\n1,0,0,1\n' \
  >"$tmp/shared/bump.csv"
sweep=("$tmp/shared/bump.csv" --set light.delay=20ms,100ms --set light.threshold=2,3,5 --phases 2)
"$sim" sweep "${sweep[@]}" --jobs 2 --csv "$tmp/one.csv" 2>"$tmp/one.log" || fail "the sweep on one machine"
"$repo/scripts/sweep-slurm.sh" --shared "$tmp/shared" --shards 4 --sim "$sim" -- "${sweep[@]}" \
  || fail "sweep-slurm.sh"
read -r array merge <"$tmp/shared/jobs"
for _ in $(seq 900); do
  [ -z "$(squeue -h -j "$array,$merge" 2>/dev/null)" ] && break
  sleep 0.2
done
[ -z "$(squeue -h -j "$array,$merge" 2>/dev/null)" ] || fail "the jobs did not end in 3 minutes"
[ -f "$tmp/shared/sweep.csv" ] || fail "no merged CSV"
cmp "$tmp/one.csv" "$tmp/shared/sweep.csv" || fail "the merged CSV differs from one machine's"
[ -s "$tmp/shared/sweep.html" ] || fail "no merged page"
for i in 1 2 3 4; do
  grep -q "^# shard: $i/4" "$tmp/shared/parts/shard-$i.csv" || fail "shard $i/4 missing"
done
echo "a sweep of 12 runs as 4 shards and a merge on a one-node Slurm: the merged CSV is one machine's"
