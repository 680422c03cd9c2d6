#!/usr/bin/env bash
# Backs up and restores the same trees with restic and with this system, in one
# run, each tool's first backup on a warm cache, and prints each step's figures
# and the ratios.
#
#   bench/peers/compare.sh [--tree home|small|source|million|both|all] [size in MB (default 1000)]
#                          [build folder (default build)]
#
# Four tree shapes, each deterministic with its digest printed ("both", the
# default, is home and small; "all" is the four): "home", laid out like a
# home folder (many small text and source files, documents, program binaries
# and incompressible media); "small", many small files (per 1,000 MB about
# 70,000 files: 49,000 under 4 KiB, 400 MB of text, 300 MB incompressible,
# 200 MB of program binaries); "source", checkouts of one project's history
# in which most files are the same content many times
# (bench/peers/make-duplicate-tree.sh); "million", 1,000 files of 40 to 420
# bytes per MB asked for (1,000,000 at the default size), 200 to a folder
# (bench/peers/make-tree small-files). Per tree: restic (init, backup, a
# second backup with no change, a backup after 1% of the files changed (every
# hundredth file in name order, a line appended; put back as it was after
# each tool), restore), then
# this system twice as a user runs it, once with the storage stand-in's syncs
# grouped and once with one sync per PUT (ZARV_STORAGE_SYNC_EACH_PUT):
# scripts/run-agent's two programs (agent and storage stand-in) with private
# XDG folders, driven through the UI API with curl as in the README's
# walk-through: a pool, a login, a plan with one include rule, a backup job
# followed on GET /vrapi/status, a job with no change, a job after the 1%
# change, a restore job into an empty folder, then `diff -r`. Per step: wall and CPU seconds, MB/s, files/s
# and peak resident size, for this system the agent's and the stand-in's apart
# and added; after the backup the stand-in's CPU per PUT. Everything is made
# below one temporary folder (${TMPDIR:-/tmp}), removed at the end.
set -euo pipefail

shapes="home small"
if [ "${1:-}" = --tree ]; then
  case "${2:-}" in
    home | small | source | million) shapes=$2 ;;
    both) ;;
    all) shapes="home small source million" ;;
    *) echo "compare.sh: --tree takes home, small, source, million, both or all" >&2; exit 1 ;;
  esac
  shift 2
fi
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
. "$repo_dir/bench/peers/agent-steps.sh"
. "$repo_dir/scripts/lib/run-agent-control.sh"
set_up_run compare

# ---------------------------------------------------------------- the tree
# Pseudo-random bytes of a seed (AES-CTR of zeros: the same on every machine).
random_bytes() {  # random_bytes <seed> <count>
  local key
  key=$(printf '%032x' "$1")
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000
}

make_home_tree() {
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
      header = "// " substr(files[c], length(root) + 2) "\n" # the same wherever the tree is made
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


# Many small files: per 1,000 MB 49,000 files under 4 KiB (source code and
# notes), 400 MB of text in about 18,000 files, 300 MB incompressible in about
# 2,000 and 200 MB of program binaries (half pseudo-random, a quarter zeros, a
# quarter text) in about 1,000; about 100 files a folder.
make_small_tree() {
  python3 - "$tree" "$size_mb" <<'PYTHON'
import os, random, sys
root, size_mb = sys.argv[1], int(sys.argv[2])
scale = size_mb / 1000
rng = random.Random(20261215)
words = ("the of and to in is that for it as with was on be by this are from at or have an they which one you "
         "were her all she there would their we him been has when who will more no if out so said what up its "
         "about into than them can only other new some could time these two may then do first any my now such "
         "int return if else for while const auto std::string void static struct class namespace include").split()
lines = [" ".join(rng.choice(words) for _ in range(12)) + "\n" for _ in range(4096)]
corpus = "".join(lines).encode()
counter = [0]
def place(kind):
    n = counter[0]
    counter[0] += 1
    folder = os.path.join(root, kind, "f%03d" % (n // 100 % 1000), "g%02d" % (n // 100000))
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, "%s-%06d" % (kind, n))
def text(size):
    start = rng.randrange(len(corpus) - size - 1) if size < len(corpus) else 0
    out = corpus[start:start + size]
    while len(out) < size:
        out += corpus[:size - len(out)]
    return out
def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
for _ in range(int(49000 * scale)):
    write(place("src") + ".c", text(rng.randrange(64, 4096)))
def fill(kind, total, low, high, make):
    done = 0
    while done < total:
        size = min(rng.randrange(low, high), total - done)
        write(place(kind), make(size))
        done += size
fill("docs", int(400e6 * scale), 4096, 40000, text)
fill("media", int(300e6 * scale), 4096, 300000, rng.randbytes)
fill("bin", int(200e6 * scale), 100000, 300000,
     lambda size: rng.randbytes(size // 2) + bytes(size // 4) + text(size - size // 2 - size // 4))
PYTHON
}

make_source_tree() {
  "$repo_dir/bench/peers/make-duplicate-tree.sh" "$tree" "$size_mb"
}

make_million_tree() {
  "$repo_dir/bench/peers/make-tree" small-files "$tree" $((size_mb * 1000))
}
# A warm cache for each tool's first backup: the tree read right before it
# (some machines page out file pages left alone for a minute or so, which
# would make the tool that comes later read part of the tree from disk).
warm_tree() {
  find "$tree" -type f -print0 | xargs -0 cat >/dev/null
}

# ---------------------------------------------------------------- the 1% change
# Every hundredth file of the tree in name order: its list and the files as
# they were (content and times) are kept to put them back after each tool.
keep_changed_files() {
  (cd "$tree" && find . -type f -print | LC_ALL=C sort | awk 'NR % 100 == 1') >"$work/changed.list"
  (cd "$tree" && tar -cf "$work/changed.tar" -T "$work/changed.list")
  changed_files=$(wc -l <"$work/changed.list")
}
change_tree() {
  local file
  while IFS= read -r file; do
    echo "changed since the first backup" >>"$tree/$file"
  done <"$work/changed.list"
}
put_tree_back() {
  (cd "$tree" && tar -xf "$work/changed.tar")
}

# ---------------------------------------------------------------- figures
rows=()
# Keeps one step's figures: tool step wall cpu cpu_standin peak_kib peak_standin_kib
# (the stand-in's "-" for restic; for this system cpu and peak are the agent's).
record() {
  rows+=("$*")
}

# ---------------------------------------------------------------- restic
export RESTIC_PASSWORD="compare password"
restic_step() {  # restic_step <step> <restic arguments...>
  local step=$1 figures
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$root/time.out" restic -q -r "$work/restic-repo" "$@" >"$root/restic.out" 2>&1 ||
    { cat "$root/restic.out" >&2; fail "restic $step failed"; }
  read -r wall user system peak <"$root/time.out"
  figures=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  record restic "$step" "$wall" "$figures" - "$peak" -
}
run_restic() {
  echo "compare.sh: restic" >&2
  export RESTIC_CACHE_DIR="$work/restic-cache"
  restic_step init init
  warm_tree
  restic_step backup backup "$tree"
  restic_step no-change backup "$tree"
  change_tree
  restic_step "1%-change" backup "$tree"
  restic_step restore restore latest --target "$work/restic-restored"
  diff -r "$tree" "$work/restic-restored$tree" >/dev/null || fail "restic's restore differs from the tree"
  put_tree_back
  rm -rf "$work/restic-restored" "$work/restic-repo" "$work/restic-cache"
}

# ---------------------------------------------------------------- this system
agent_pid="" standin_pid=""
ticks_of() {  # ticks_of <pid>: user and system clock ticks so far
  local stat fields
  stat=$(cat "/proc/$1/stat")
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}
peak_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
now() { date +%s.%N; }
ticks_per_second=$(getconf CLK_TCK)
started="" agent_ticks="" standin_ticks=""
begin_step() {
  echo 5 >"/proc/$agent_pid/clear_refs"
  echo 5 >"/proc/$standin_pid/clear_refs"
  agent_ticks=$(ticks_of "$agent_pid")
  standin_ticks=$(ticks_of "$standin_pid")
  started=$(now)
}
seconds() { awk -v t="$1" -v hz="$ticks_per_second" 'BEGIN { printf "%.2f", t / hz }'; }
end_step() {  # end_step <tool> <step>
  local wall
  wall=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  record "$1" "$2" "$wall" "$(seconds $(($(ticks_of "$agent_pid") - agent_ticks)))" \
    "$(seconds $(($(ticks_of "$standin_pid") - standin_ticks)))" "$(peak_of "$agent_pid")" "$(peak_of "$standin_pid")"
}

# Chunks the stand-in was sent: the bytes entries of its packs (each PUT
# appends one, see tests/support/storage/ChunkLog.h).
stored_puts() {
  python3 - "$1" <<'PYTHON'
import os, struct, sys
count = 0
for name in os.listdir(sys.argv[1]):
    if not name.startswith("pack-"):
        continue
    with open(os.path.join(sys.argv[1], name), "rb") as pack:
        data = pack.read()
    at = 0
    while at + 24 <= len(data):
        magic, kind, key, body = struct.unpack_from("<IB3xIQ", data, at)
        if magic != 0x45525a56:
            break
        count += kind == 1
        at += 24 + key + body + 4
print(count)
PYTHON
}

run_ours() {  # run_ours <tool name> <1: one sync per PUT>
  local tool=$1 folder="$work/$1"
  echo "compare.sh: $tool" >&2
  private_folders "$folder"
  ZARV_STORAGE_SYNC_EACH_PUT=$2 start_run_agent
  find_our_processes "$folder"

  local folder_id job status
  begin_step
  open_pool
  end_step "$tool" init
  start_status_follower
  warm_tree

  begin_step
  add_plan "$tree"
  start_backup
  follow_backup
  end_step "$tool" backup
  puts["$tool"]=$(stored_puts "$folder/data-home/Harlix/Tessary/storage/chunks")

  sleep 1 # the next job's end time differs from this one's
  begin_step
  start_backup
  follow_backup
  end_step "$tool" no-change

  change_tree
  sleep 1
  begin_step
  start_backup
  follow_backup
  end_step "$tool" "1%-change"

  begin_step
  folder_id=$(curl -fsS -G "$api/localfiles" -H "X-VR-Auth: $token" --data-urlencode "pathMatches=$tree/" |
    jq -r '.files[0].fileInfoGUID')
  job=$(jq -n --arg into "$folder/restored" --arg folder "$folder_id" \
      '{destinationDirectory: $into, overwriteFiles: false, fileList: [{fileInfoGUID: $folder, versionNum: 0}]}' |
    curl -fsS -X POST "$api/restorejobs" -H "X-VR-Auth: $token" -H 'Content-Type: application/json' -d @- |
    jq -r .jobID)
  ask_status_follower "restore $job"
  status=$followed
  [ "$status" = 4 ] || fail "the restore job did not complete (status ${status:-none})"
  end_step "$tool" restore
  diff -r "$tree" "$folder/restored/$(basename "$tree")" >/dev/null || fail "$tool's restore differs from the tree"
  echo "compare.sh: $tool's restore equals the tree (diff -r)" >&2
  put_tree_back
  stop_status_follower
  stop_run_agent || true
  rm -rf "$folder"
}

print_figures() {  # print_figures <shape>
  printf '%s\n' "${rows[@]}" | awk -v bytes="$tree_bytes" -v files="$tree_files" -v shape="$1" \
      -v puts_grouped="${puts[grouped]}" -v puts_each="${puts[each-put]}" '
    function mb(kib) { return kib == "-" ? 0 : kib / 1024 }
    {
      tool = $1; step = $2; key = tool SUBSEP step
      wall[key] = $3; cpu[key] = $4; scpu[key] = $5; peak[key] = mb($6); speak[key] = mb($7)
      if (!(step in seen)) { seen[step] = 1; steps[++n] = step }
    }
    END {
      split("restic grouped each-put", tools, " ")
      label["restic"] = "restic"
      label["grouped"] = "zvrbackup, stand-in syncs grouped"
      label["each-put"] = "zvrbackup, stand-in syncs each PUT"
      printf "%s tree\n", shape
      printf "%-36s %-10s %8s %8s %8s %8s %8s %9s %9s %9s\n", "tool", "step", "wall s", "CPU s", "in s-in",
             "MB/s", "files/s", "peak MB", "agent MB", "s-in MB"
      for (i = 1; i <= n; i++)
        for (t = 1; t <= 3; t++) {
          key = tools[t] SUBSEP steps[i]
          if (!(key in wall)) continue
          w = wall[key] > 0 ? wall[key] : 0.01
          moving = steps[i] != "init"
          ours = tools[t] != "restic"
          printf "%-36s %-10s %8.2f %8.2f %8s %8s %8s %9.1f %9s %9s\n", label[tools[t]], steps[i], wall[key],
                 cpu[key] + scpu[key], ours ? sprintf("%.2f", scpu[key]) : "-",
                 moving ? sprintf("%.1f", bytes / 1e6 / w) : "-", moving ? sprintf("%.0f", files / w) : "-",
                 peak[key] + speak[key], ours ? sprintf("%.1f", peak[key]) : "-", ours ? sprintf("%.1f", speak[key]) : "-"
        }
      printf "(CPU s and peak MB: for zvrbackup the agent and the stand-in added; \"in s-in\": the stand-in'"'"'s share)\n"
      for (t = 2; t <= 3; t++) {
        z = tools[t] SUBSEP "backup"
        p = tools[t] == "grouped" ? puts_grouped : puts_each
        if (p > 0)
          printf "%s: backup sent %d chunks; the stand-in'"'"'s CPU %.3f ms a PUT, the agent'"'"'s %.3f ms a chunk\n",
                 label[tools[t]], p, scpu[z] * 1000 / p, cpu[z] * 1000 / p
      }
      for (t = 2; t <= 3; t++) {
        printf "ratios (%s / restic):\n", label[tools[t]]
        for (i = 1; i <= n; i++) {
          if (steps[i] == "init") continue
          r = "restic" SUBSEP steps[i]; z = tools[t] SUBSEP steps[i]
          if (!(z in wall)) continue
          printf "  %-10s MB/s %.2fx   wall %.2fx   CPU %.2fx   peak RSS %.2fx\n", steps[i],
                 wall[r] / (wall[z] > 0 ? wall[z] : 0.01), wall[z] / (wall[r] > 0 ? wall[r] : 0.01),
                 (cpu[z] + scpu[z]) / (cpu[r] > 0 ? cpu[r] : 0.01), (peak[z] + speak[z]) / (peak[r] > 0 ? peak[r] : 0.01)
        }
      }
    }'
}

cores=$(nproc)
echo "machine: $cores cores, $(awk '/MemTotal/ { printf "%.1f GB", $2 / 1e6 }' /proc/meminfo), load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
declare -A puts
for shape in $shapes; do
  work="$root/$shape"
  tree="$work/home"
  echo "compare.sh: making the ${size_mb} MB $shape tree in $tree" >&2
  mkdir -p "$tree"
  "make_${shape}_tree"
  tree_bytes=$(du -sb --apparent-size "$tree" | cut -f1)
  tree_files=$(find "$tree" -type f | wc -l)
  digest=$(cd "$tree" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
  echo "$shape tree: $tree_files files, $(awk -v b="$tree_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB, digest $digest"
  keep_changed_files
  echo "$shape tree: the 1% change appends a line to $changed_files files"
  rows=()
  puts=()
  run_restic
  run_ours grouped 0
  run_ours each-put 1
  print_figures "$shape"
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg) after the $shape tree"
  rm -rf "$work"
done
