#!/usr/bin/env bash
# The agent's memory through a first backup of many small files, with the
# file version copy count task due during the job.
#
#   bench/peers/first-backup-memory.sh [file count (default 1000000)] [build folder (default build)]
#
# Makes the small-files tree (bench/peers/make-tree: files of 40 to 420
# bytes, 200 to a folder), sets the copy-count task's first-run delay to 2
# minutes in the per-user registry ("fvccmainttask-firstrundelay";
# ZARV_COPY_COUNT_DELAY=<minutes> sets another, for a job that ends sooner
# than 2 minutes after the agent's start) and holds
# the replication task off for an hour ("replicatemainttask-firstrundelay";
# ZARV_KEEP_REPLICATION=1 leaves it: the copy-count task waits for a running
# replication, whose first pass may last the whole job), starts
# scripts/run-agent's two programs with private XDG folders and, through the
# UI API as a user would: a pool and a login, then (idle size: the agent's
# resident size 10 s after the login) a plan of the tree and its first backup
# job, followed on GET /vrapi/status. Prints the agent's idle size, its peak
# from the plan's commit to the job's end, its size 60 s after the job, the
# stand-in's peak, the job's time and whether the copy-count task ran during
# the job, and checks them against the targets: a peak at most 150 MB above
# the idle size, at most 30 MB above it 60 s after the job. Exits 1 when a
# target is missed. Everything is made below one temporary folder
# (${TMPDIR:-/tmp}), removed at the end (ZARV_KEEP_TREE=<folder> takes that
# tree instead of making one, and keeps it).
set -euo pipefail

files="${1:-1000000}"
repo_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir="${2:-$repo_dir/build}"
ready_line='Scheduling the Task Scheduler Queue task...'
peak_target_mb=150
after_target_mb=30

fail() {
  echo "first-backup-memory.sh: $*" >&2
  exit 2
}

for tool in curl jq python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
[[ "$files" =~ ^[0-9]+$ ]] && [ "$files" -ge 1000 ] || fail "the file count is a number, at least 1000"
. "$repo_dir/bench/peers/agent-steps.sh"
. "$repo_dir/scripts/lib/run-agent-control.sh"
quiet_status=1 # a missed target
set_up_run memory

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

tree="${ZARV_KEEP_TREE:-$root/tree}"
if [ -z "${ZARV_KEEP_TREE:-}" ] || [ ! -d "$tree" ]; then
  echo "first-backup-memory.sh: making $files small files in $tree" >&2
  "$repo_dir/bench/peers/make-tree" small-files "$tree" "$files"
fi
tree_files=$(find "$tree" -type f | wc -l)
echo "tree: $tree_files files, $(du -sb --apparent-size "$tree" | awk '{ printf "%.1f", $1 / 1e6 }') MB"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

folder="$root/agent"
private_folders "$folder"
copy_count_delay=${ZARV_COPY_COUNT_DELAY:-2}
private_registry set user "$product_key" fvccmainttask-firstrundelay string "$copy_count_delay" >/dev/null
[ "${ZARV_KEEP_REPLICATION:-0}" = 1 ] ||
  private_registry set user "$product_key" replicatemainttask-firstrundelay string 60 >/dev/null
start_run_agent
started_at=$SECONDS
find_our_processes "$folder"
open_pool
start_status_follower
sleep 10
idle=$(rss_kib "$agent_pid")

echo 5 >"/proc/$agent_pid/clear_refs"
echo 5 >"/proc/$standin_pid/clear_refs"
job_started=$(date +%s.%N)
add_plan "$tree"
start_backup
follow_backup
job_ended=$(date +%s.%N)
peak=$(hwm_kib "$agent_pid")
standin_peak=$(hwm_kib "$standin_pid")
at_end=$(rss_kib "$agent_pid")
copy_count_due=$((started_at + copy_count_delay * 60 <= SECONDS))
sleep 60
after=$(rss_kib "$agent_pid")
# When the copy-count task was queued (with replication held off it starts then).
copy_count_queued=$(grep -m1 'queueing task name:\[FileVersionCopyCountMaintenance' "$agent_log" | cut -c1-21 || true)
[ -z "${ZARV_KEEP_LOG:-}" ] || cp "$agent_log" "$ZARV_KEEP_LOG"

awk -v a="$job_started" -v b="$job_ended" -v n="$tree_files" 'BEGIN {
  printf "first backup: %s to %s, %.1f s from the plan'"'"'s commit to the job'"'"'s end, %.0f files/s\n",
    strftime("%T", a), strftime("%T", b), b - a, n / (b - a) }'
echo "agent: idle $(mb "$idle") MB, peak $(mb "$peak") MB (+$(mb $((peak - idle))) MB), at the job's end" \
  "$(mb "$at_end") MB, 60 s after $(mb "$after") MB (+$(mb $((after - idle))) MB)"
echo "stand-in: peak $(mb "$standin_peak") MB"
echo "copy-count task: due during the job: $([ "$copy_count_due" = 1 ] && echo yes || echo no)," \
  "queued at ${copy_count_queued:-never}"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
missed=0
if [ $((peak - idle)) -gt $((peak_target_mb * 1024)) ]; then
  echo "MISSED: the peak is more than $peak_target_mb MB above the idle size"
  missed=1
fi
if [ $((after - idle)) -gt $((after_target_mb * 1024)) ]; then
  echo "MISSED: 60 s after the job the agent is more than $after_target_mb MB above its idle size"
  missed=1
fi
[ "$missed" = 0 ] && echo "targets met"
exit "$missed"
