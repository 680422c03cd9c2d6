#!/usr/bin/env bash
# Runs the shell blocks of the walk-throughs as written (the README's, then the
# hard tree's in docs/backup-engine.md), in a second "terminal" beside
# `scripts/run-agent <build>` (what `make run` starts), with private XDG
# folders, a private HOME and a private storage port. Fails at the first
# failing step, naming its file and line, and leaves no process behind.
#
#   readme-walkthrough.sh <source folder> <build folder>
set -euo pipefail

repo_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
# The sections run, in this order, in one shell: file and heading.
sections=(
  "README.md" "## Walk-through: back up and restore a folder with curl"
  "docs/backup-engine.md" "## Walk-through: the hard tree"
)
ready_line='Scheduling the Task Scheduler Queue task...'

root=$(mktemp -d "${TMPDIR:-/tmp}/zarv-walkthrough-XXXXXX")
# Every process started here carries these in its environment; the last
# clean-up finds stragglers by them.
private_env=(
  "HOME=$root/home"
  "XDG_DATA_HOME=$root/data-home" "XDG_DATA_DIRS=$root/data-dir"
  "XDG_CONFIG_HOME=$root/config-home" "XDG_CONFIG_DIRS=$root/config-dir"
  "XDG_CACHE_HOME=$root/cache-home" "XDG_STATE_HOME=$root/state-home"
)
marker="XDG_CONFIG_HOME=$root/config-home"
mkdir -p "$root/home" "$root/data-home" "$root/data-dir" "$root/config-home" "$root/config-dir" "$root/work"
# The README's commands name the build as build/, relative to the repository.
ln -s "$build_dir" "$root/work/build"
agent_log="$root/data-home/Harlix/Tessary/logs/vaultring_backup.log"
run_log="$root/run-agent.log"

fail() {
  echo "readme-walkthrough: $*" >&2
  exit 1
}

. "$repo_dir/scripts/lib/run-agent-control.sh"

ours() {
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$pid" != "$$" ] && grep -qzxF "$marker" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
  return 0
}

# False unless run-agent ended cleanly.
stop_run_agent_cleanly() {
  local status=0
  stop_run_agent || status=$?
  [ "$status" -eq 0 ] || { echo "readme-walkthrough: run-agent ended with exit code $status after SIGINT" >&2; false; }
}

cleanup() {
  local status=$? leftovers
  trap - EXIT
  if [ -n "$run_agent_pid" ]; then
    stop_run_agent_cleanly || status=1
  fi
  leftovers=$(ours)
  if [ -n "$leftovers" ]; then
    echo "readme-walkthrough: processes left behind, killed: $(echo $leftovers)" >&2
    kill -KILL $leftovers 2>/dev/null || true
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "--- run-agent output (last 40 lines)" >&2
    tail -n 40 "$run_log" >&2 2>/dev/null || true
  fi
  rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_run_agent

# Each section's ```sh blocks, each line at its line number in its file
# (everything else blank), the files one after the other, so that a failure
# names the file and line; the first line holds the tracing and the failure
# report instead (line 1 of each file is its title).
script="$root/walkthrough.sh"
# where <script line>: the file and line it comes from (the later files first).
branches=""
offset=0
for ((i = 0; i < ${#sections[@]}; i += 2)); do
  branches="if ((\$1 > $offset)); then echo \"${sections[i]} line \$((\$1 - $offset))\"; return; fi; $branches"
  offset=$((offset + $(wc -l <"$repo_dir/${sections[i]}")))
done
where="where() { $branches}"
echo "$where; set -E; PS4='+ \$(where \$LINENO): '; trap 'echo \"walk-through failed at \$(where \$LINENO): \$BASH_COMMAND\" >&2' ERR; set -x" >"$script"
for ((i = 0; i < ${#sections[@]}; i += 2)); do
  file=${sections[i]} heading=${sections[i + 1]}
  # The file's line 1 (its title): the first file's is the line above.
  [ "$i" -eq 0 ] || echo >>"$script"
  awk -v heading="$heading" '
    NR == 1 { next }
    /^## / { section = ($0 == heading); if (section) sections++ }
    section && !block && $0 == "```sh" { block = 1; blocks++; print ""; next }
    block && $0 == "```" { block = 0; print ""; next }
    { print (section && block) ? $0 : "" }
    END { if (sections != 1 || !blocks || block) exit 1 }' "$repo_dir/$file" >>"$script" ||
    fail "$file lacks the section or a complete \`\`\`sh block under it: $heading"
done

cd "$root/work"
timeout 300 env "${private_env[@]}" bash -euo pipefail "$script" </dev/null ||
  fail "the walk-through failed (exit code $?)"

stop_run_agent_cleanly || exit 1
leftovers=$(ours)
[ -z "$leftovers" ] || fail "run-agent left processes running after its end: $(echo $leftovers)"
echo "readme-walkthrough: every step passed"
