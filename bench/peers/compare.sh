#!/usr/bin/env bash
# Backs up and restores the same tree with restic and with this system, in one
# run on a warm cache, and prints each step's figures and the ratios.
#
#   bench/peers/compare.sh [size in MB (default 1000)] [build folder (default build)]
#
# The tree is deterministic and laid out like a home folder: many small text
# and source files, documents, program binaries and incompressible media; its
# digest is printed. restic: init, backup, a second backup with no change,
# restore. This system as a user runs it: scripts/run-agent's two programs
# (agent and storage stand-in) with private XDG folders, driven through the UI
# API with curl as in the README's walk-through: a pool, a login, a plan with
# one include rule, a backup job followed on GET /vrapi/status, a job with no
# change, a restore job into an empty folder, then `diff -r`. Per step: wall
# and CPU seconds, MB/s, files/s and peak resident size (for this system, the
# agent's and the stand-in's peaks added). Everything is made below one
# temporary folder (${TMPDIR:-/tmp}), removed at the end.
set -euo pipefail

size_mb="${1:-1000}"
repo_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir="${2:-$repo_dir/build}"
ready_line='Scheduling the Task Scheduler Queue task...'

fail() {
  echo "compare.sh: $*" >&2
  exit 1
}

command -v restic >/dev/null ||
  fail "restic is missing: install the Debian package restic (scripts/install-deps installs it)"
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing: install the Debian package time (scripts/install-deps installs it)"
for tool in curl jq openssl awk; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
[[ "$size_mb" =~ ^[0-9]+$ ]] && [ "$size_mb" -ge 10 ] || fail "the size is a number of MB, at least 10"
build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || fail "no build folder $build_dir"
for program in src/agent/zvrbackup src/agent/zvrbackup-prepare src/zvrreg/zvrreg tests/support/storage/zvrstorage_double; do
  [ -x "$build_dir/$program" ] ||
    fail "not built: $build_dir/$program (cmake --build $build_dir --target zvrbackup zvrbackup-prepare zvrreg zvrstorage_double)"
done

root=$(mktemp -d "${TMPDIR:-/tmp}/zarv-compare-XXXXXX")
tree="$root/home"
private_env=(
  "HOME=$root/agent-home"
  "XDG_DATA_HOME=$root/data-home" "XDG_DATA_DIRS=$root/data-dir"
  "XDG_CONFIG_HOME=$root/config-home" "XDG_CONFIG_DIRS=$root/config-dir"
  "XDG_CACHE_HOME=$root/cache-home" "XDG_STATE_HOME=$root/state-home"
)
mkdir -p "$root/agent-home" "$root/data-home" "$root/data-dir" "$root/config-home" "$root/config-dir"
agent_log="$root/data-home/Harlix/Tessary/logs/vaultring_backup.log"
run_log="$root/run-agent.log"

. "$repo_dir/scripts/lib/run-agent-control.sh"

cleanup() {
  local status=$?
  trap - EXIT
  [ -z "$run_agent_pid" ] || stop_run_agent || true
  if [ "$status" -ne 0 ] && [ -f "$run_log" ]; then
    echo "--- run-agent output (last 20 lines)" >&2
    tail -n 20 "$run_log" >&2 || true
  fi
  rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- the tree
# Pseudo-random bytes of a seed (AES-CTR of zeros: the same on every machine).
random_bytes() {  # random_bytes <seed> <count>
  local key
  key=$(printf '%032x' "$1")
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000
}

make_tree() {
  local total=$((size_mb * 1000 * 1000)) i size done
  mkdir -p "$tree"
  # Text: mail, notes and documents (25%), source code in many small files
  # (10%), cut from one pseudo-random text of common words, each file at its
  # own offset and headed by its own name.
  awk -v root="$tree" -v docs=$((total * 25 / 100)) -v code=$((total * 10 / 100)) 'BEGIN {
    srand(20261214)
    n = split("the of and to in is that for it as with was on be by this are from at or have an they which " \
              "one you were her all she there would their we him been has when who will more no if out so said " \
              "what up its about into than them can only other new some could time these two may then do first " \
              "any my now such like our over man me even most made after also did many before must through back " \
              "int return if else for while const auto std::string void static struct class namespace include", w, " ")
    corpus = "" # 1 MiB, grown a block at a time (joining longer texts repeatedly is slow)
    while (length(corpus) < 1048576) {
      block = ""
      for (l = 0; l < 64; l++) {
        line = ""
        for (k = 0; k < 12; k++) line = line w[int(rand() * n) + 1] " "
        block = block line "\n"
      }
      corpus = corpus block
    }
    written = 0
    for (f = 0; written < docs; f++) {
      size = 4096 + int(rand() * 262144)
      name = sprintf("%s/Documents/%s/note-%05d.txt", root, (f % 7 == 0 ? "Mail" : (f % 3 == 0 ? "Reports" : "Notes")), f)
      files[++count] = name; sizes[count] = size
      written += size
    }
    written = 0
    for (f = 0; written < code; f++) {
      size = 200 + int(rand() * 16000)
      name = sprintf("%s/src/project-%02d/module-%03d/file-%05d.cpp", root, f % 13, int(f / 40) % 200, f)
      files[++count] = name; sizes[count] = size
      written += size
    }
    for (c = 1; c <= count; c++) {
      folder = files[c]; sub(/\/[^\/]*$/, "", folder)
      if (!(folder in made)) { system("mkdir -p \"" folder "\""); made[folder] = 1 }
      header = "// " files[c] "\n"
      start = int(rand() * (length(corpus) - sizes[c] - 1)) + 1
      printf "%s%s", header, substr(corpus, start, sizes[c] - length(header)) > files[c]
      close(files[c])
    }
  }'
  # Program binaries: half pseudo-random, half text and zeros (20%).
  mkdir -p "$tree/.local/bin" "$tree/Pictures/2024" "$tree/Music/albums" "$tree/Videos"
  done=0
  for ((i = 0; done < total * 20 / 100; i++)); do
    size=$((262144 + (i * 2654435761 % 8388608)))
    { random_bytes $((1000 + i)) $((size / 2)); head -c $((size / 4)) /dev/zero
      head -c $((size - size / 2 - size / 4)) < <(yes "usage: tool-$i [options] <file>... version 1.$i"); } \
      >"$tree/.local/bin/tool-$i"
    done=$((done + size))
  done
  # Photos, music and videos: incompressible (45%).
  done=0
  for ((i = 0; done < total * 45 / 100; i++)); do
    case $((i % 3)) in
      0) size=$((1000000 + (i * 40503 % 4000000))); file="$tree/Pictures/2024/IMG_$((4000 + i)).jpg" ;;
      1) size=$((3000000 + (i * 40503 % 6000000))); file="$tree/Music/albums/track-$i.mp3" ;;
      *) size=$((20000000 + (i * 40503 % 30000000))); file="$tree/Videos/clip-$i.mp4" ;;
    esac
    [ $((done + size)) -le $((total * 45 / 100)) ] || size=$((total * 45 / 100 - done))
    random_bytes $((5000 + i)) "$size" >"$file"
    done=$((done + size))
  done
  mkdir -p "$tree/.cache/empty" && : >"$tree/.config-empty-file"
}

echo "compare.sh: making a ${size_mb} MB tree in $tree" >&2
make_tree
tree_bytes=$(du -sb --apparent-size "$tree" | cut -f1)
tree_files=$(find "$tree" -type f | wc -l)
digest=$(cd "$tree" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
tree_mb=$(awk -v b="$tree_bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
echo "tree: $tree_files files, $tree_mb MB, digest $digest"

# A warm cache: the tree read once before either tool.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

rows=()
# Keeps one step's figures: tool step wall cpu peak_kib
record() {
  rows+=("$1 $2 $3 $4 $5")
}

# ---------------------------------------------------------------- restic
export RESTIC_PASSWORD="compare password" RESTIC_CACHE_DIR="$root/restic-cache"
restic_repo="$root/restic-repo"
restic_step() {  # restic_step <step> <restic arguments...>
  local step=$1 figures
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$root/time.out" restic -q -r "$restic_repo" "$@" >"$root/restic.out" 2>&1 ||
    { cat "$root/restic.out" >&2; fail "restic $step failed"; }
  read -r wall user system peak <"$root/time.out"
  figures=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  record restic "$step" "$wall" "$figures" "$peak"
}
echo "compare.sh: restic" >&2
restic_step init init
restic_step backup backup "$tree"
restic_step no-change backup "$tree"
restic_step restore restore latest --target "$root/restic-restored"
diff -r "$tree" "$root/restic-restored$tree" >/dev/null || fail "restic's restore differs from the tree"

# ---------------------------------------------------------------- this system
echo "compare.sh: zvrbackup" >&2
start_run_agent

# The agent and the stand-in: ours by their private XDG folders.
pids=""
for pid in $(pgrep -x 'zvrbackup|zvrstorage_doub'); do
  grep -qzxF "XDG_CONFIG_HOME=$root/config-home" "/proc/$pid/environ" 2>/dev/null && pids="$pids $pid"
done
[ "$(echo $pids | wc -w)" -eq 2 ] || fail "cannot find the agent and the stand-in (found: $pids)"
cpu_ticks() {
  local pid total=0 stat fields
  for pid in $pids; do
    stat=$(cat "/proc/$pid/stat")
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}
peak_kib() {
  local pid total=0
  for pid in $pids; do
    total=$((total + $(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")))
  done
  echo "$total"
}
reset_peaks() {
  local pid
  for pid in $pids; do echo 5 >"/proc/$pid/clear_refs"; done
}
now() { date +%s.%N; }
ticks_per_second=$(getconf CLK_TCK)
started="" ticks=""
begin_step() {
  reset_peaks
  ticks=$(cpu_ticks)
  started=$(now)
}
end_step() {  # end_step <step>
  local wall cpu
  wall=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  cpu=$(awk -v t=$(($(cpu_ticks) - ticks)) -v hz="$ticks_per_second" 'BEGIN { printf "%.2f", t / hz }')
  record zvrbackup "$1" "$wall" "$cpu" "$(peak_kib)"
}

port=$(env "${private_env[@]}" "$build_dir/src/zvrreg/zvrreg" get user 'SOFTWARE\Harlix\Harlix Tessary' portNumber)
api="http://127.0.0.1:$port/vrapi"
begin_step
pool=$(curl -fsS -X POST "$api/vaultrings" -H 'Content-Type: application/json' -d '{
    "vaultring": {"name": "Home", "password": "pool password", "passphrase": "pool passphrase"},
    "useraccount": {"name": "ann@example.org", "password": "ann password", "displayName": "Ann",
                    "recoveryData": []}}' | jq -r .vaultring.ID)
token=$(curl -fsS -o /dev/null -D - -X POST "$api/vaultrings/$pool/login" -H 'Content-Type: application/json' \
    -d '{"name": "ann@example.org", "password": "ann password"}' |
    tr -d '\r' | awk 'tolower($1) == "x-vr-auth:" {print $2}')
[ -n "$token" ] || fail "the login gave no X-VR-Auth token"
end_step init

# The plan's job entry in the status document: "<status> <lastEndTime>".
backup_entry() {
  curl -fsS "$api/status" -H "X-VR-Auth: $token" |
    jq -r --arg id "$plan" '.backupJobs[] | select(.backupPlanGUID == $id) | "\(.status) \(.lastEndTime)"'
}
# Waits for a job of the plan that ended after the entry given, then requires status 4.
follow_backup() {  # follow_backup <entry before the job>
  local entry=""
  local deadline=$((SECONDS + 3600))
  while [ "$SECONDS" -lt "$deadline" ]; do
    entry=$(backup_entry)
    case "$entry" in "3 "* | "4 "* | "5 "*) [ "$entry" != "$1" ] && break ;; esac
    sleep 0.1
  done
  [ "${entry%% *}" = 4 ] || fail "the backup job did not complete (${entry:-no entry})"
}

begin_step
plan=$(curl -fsS -X POST "$api/backupplans" -H "X-VR-Auth: $token" -H 'Content-Type: application/json' -d '{
    "name": "Compare", "replicationCntDesired": 1, "maxFileSize": 4000, "fileTypeExcludeMode": true,
    "versionPolicy": 4, "versionPolicyParams": "", "sharingPolicy": 0, "sharingPassword": "",
    "favorite": false}' | jq -r .guid)
jq -n --arg folder "$tree" '{isExclude: false, rule: $folder}' |
  curl -fsS -X POST "$api/backupplans/$plan/fileselectionrule" -H "X-VR-Auth: $token" \
    -H 'Content-Type: application/json' -d @- >/dev/null
curl -fsS -X POST "$api/backupplans/$plan/commit" -H "X-VR-Auth: $token" >/dev/null
before=$(backup_entry)
curl -fsS -X POST "$api/backupplans/$plan/backupjob" -H "X-VR-Auth: $token" >/dev/null
follow_backup "$before"
end_step backup

sleep 1 # the next job's end time differs from this one's
begin_step
before=$(backup_entry)
curl -fsS -X POST "$api/backupplans/$plan/backupjob" -H "X-VR-Auth: $token" >/dev/null
follow_backup "$before"
end_step no-change

begin_step
folder=$(curl -fsS -G "$api/localfiles" -H "X-VR-Auth: $token" --data-urlencode "pathMatches=$tree/" |
  jq -r '.files[0].fileInfoGUID')
job=$(jq -n --arg into "$root/zvr-restored" --arg folder "$folder" \
    '{destinationDirectory: $into, overwriteFiles: false, fileList: [{fileInfoGUID: $folder, versionNum: 0}]}' |
  curl -fsS -X POST "$api/restorejobs" -H "X-VR-Auth: $token" -H 'Content-Type: application/json' -d @- |
  jq -r .jobID)
status=""
deadline=$((SECONDS + 3600))
while [ "$SECONDS" -lt "$deadline" ]; do
  status=$(curl -fsS "$api/status" -H "X-VR-Auth: $token" |
    jq -r --arg id "$job" '.restoreJobs[] | select(.restoreGUID == $id) | .status')
  case "$status" in 3 | 4 | 5) break ;; esac
  sleep 0.1
done
[ "$status" = 4 ] || fail "the restore job did not complete (status ${status:-none})"
end_step restore
diff -r "$tree" "$root/zvr-restored/$(basename "$tree")" >/dev/null || fail "zvrbackup's restore differs from the tree"
echo "compare.sh: both restores equal the tree (diff -r)" >&2

# ---------------------------------------------------------------- figures
cores=$(nproc)
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $cores cores, $(awk '/MemTotal/ { printf "%.1f GB", $2 / 1e6 }' /proc/meminfo), load average $load at the end"
printf '%s\n' "${rows[@]}" | awk -v bytes="$tree_bytes" -v files="$tree_files" '
  {
    tool = $1; step = $2; wall[tool, step] = $3; cpu[tool, step] = $4; peak[tool, step] = $5 / 1024
    if (!(step in seen)) { seen[step] = 1; steps[++n] = step }
  }
  END {
    printf "%-10s %-10s %9s %9s %9s %10s %11s\n", "tool", "step", "wall s", "CPU s", "MB/s", "files/s", "peak RSS MB"
    for (i = 1; i <= n; i++) {
      split("restic zvrbackup", tools, " ")
      for (t = 1; t <= 2; t++) {
        key = tools[t] SUBSEP steps[i]
        if (!(key in wall)) continue
        w = wall[key] > 0 ? wall[key] : 0.01
        moving = steps[i] != "init"
        printf "%-10s %-10s %9.2f %9.2f %9s %10s %11.1f\n", tools[t], steps[i], wall[key], cpu[key],
               moving ? sprintf("%.1f", bytes / 1e6 / w) : "-", moving ? sprintf("%.0f", files / w) : "-", peak[key]
      }
    }
    print "ratios (zvrbackup / restic):"
    for (i = 1; i <= n; i++) {
      r = "restic" SUBSEP steps[i]; z = "zvrbackup" SUBSEP steps[i]
      if (steps[i] == "init") continue
      printf "  %-10s MB/s %.2fx   wall %.2fx   CPU %.2fx   peak RSS %.2fx\n", steps[i],
             wall[r] / (wall[z] > 0 ? wall[z] : 0.01), wall[z] / (wall[r] > 0 ? wall[r] : 0.01),
             cpu[z] / (cpu[r] > 0 ? cpu[r] : 0.01), peak[z] / (peak[r] > 0 ? peak[r] : 0.01)
    }
  }'
stop_run_agent || true
