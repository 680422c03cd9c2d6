#!/usr/bin/env bash
# Several agents of several users back up at once through one storage
# stand-in, as on a shared machine, then each restores its tree.
#
#   bench/peers/agents-at-once.sh [agents (default 4)] [files each (default 4000)] [build folder (default build)]
#
# Each agent has its own XDG folders (its own hives, catalogs and logs) and,
# run as root, a user of its own (uid 61001, 61002, ...); the stand-in is one
# program (zvrstorage_double --data) that every agent's machine-wide hive
# names. Each tree: half its files the same in every tree (the same chunks
# from every agent), half its own, plus a 40 MB file of its own. Per agent:
# a pool, a login, a plan with one include rule and a backup job, all jobs
# started together and followed on GET /vrapi/status; every job must end
# complete (status 4) with every file, then each restore must equal its tree
# (diff -r). Prints the wall time, each job's end, the stand-in's CPU and
# the agents' "NoMessageException" lines. Everything is made below one
# temporary folder (${TMPDIR:-/tmp}), removed at the end.
set -euo pipefail
agents="${1:-4}"
files="${2:-4000}"
repo_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "${3:-$repo_dir/build}" && pwd)
key='SOFTWARE\Harlix\Harlix Tessary'
ready_line='Scheduling the Task Scheduler Queue task...'

fail() {
  echo "agents-at-once.sh: $*" >&2
  exit 1
}
for tool in curl jq python3 setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
root=$(mktemp -d "${TMPDIR:-/tmp}/zarv-agents-XXXXXX")
chmod 755 "$root"
pids=()
cleanup() {
  local status=$? pid
  trap - EXIT
  # The agents stop themselves on SIGINT, then the stand-in.
  for pid in "${pids[@]:1}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]:1}" "${pids[0]}"; do
    [ "$pid" != "${pids[0]}" ] || kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ "$status" -eq 0 ] || tail -n 5 "$root"/agent-*/data-home/Harlix/Tessary/logs/vaultring_backup.log >&2 || true
  rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT

# ---------------------------------------------------------------- stand-in
port=$((20000 + RANDOM % 12000))
"$build_dir/tests/support/storage/zvrstorage_double" --data "$root/storage" --port "$port" >"$root/standin.out" 2>&1 &
standin_pid=$!
pids+=("$standin_pid")
for _ in $(seq 100); do grep -q '^port ' "$root/standin.out" && break; sleep 0.1; done
grep -q '^port ' "$root/standin.out" || fail "the stand-in did not start: $(cat "$root/standin.out")"

# ---------------------------------------------------------------- trees
python3 - "$root" "$agents" "$files" <<'PYTHON'
import os, random, sys
root, agents, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
for agent in range(1, agents + 1):
    tree = os.path.join(root, "agent-%d" % agent, "tree")
    shared, own = random.Random(7), random.Random(1000 + agent)
    for n in range(files // 2):
        write(os.path.join(tree, "shared", "d%02d" % (n // 100), "s%05d" % n), shared.randbytes(shared.randrange(100, 40000)))
    for n in range(files - files // 2):
        write(os.path.join(tree, "own", "d%02d" % (n // 100), "o%05d" % n), own.randbytes(own.randrange(100, 40000)))
    write(os.path.join(tree, "large.bin"), own.randbytes(40 * 1000 * 1000))
PYTHON

# ---------------------------------------------------------------- agents
as_user() {  # as_user <agent> <command...>: in the agent's folders, as its user when run as root
  local folder="$root/agent-$1" uid=$((61000 + $1))
  shift
  local env=("HOME=$folder/home" "XDG_DATA_HOME=$folder/data-home" "XDG_DATA_DIRS=$folder/data-dir"
             "XDG_CONFIG_HOME=$folder/config-home" "XDG_CONFIG_DIRS=$folder/config-dir"
             "XDG_CACHE_HOME=$folder/cache-home" "XDG_STATE_HOME=$folder/state-home")
  if [ "$(id -u)" -eq 0 ]; then
    env -i PATH="$PATH" "${env[@]}" setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
  else
    env "${env[@]}" "$@"
  fi
}
declare -A api token plan
for agent in $(seq "$agents"); do
  folder="$root/agent-$agent"
  mkdir -p "$folder/home" "$folder/data-home" "$folder/data-dir" "$folder/config-home" "$folder/config-dir" \
    "$folder/restored"
  # What an installer does with administrator rights: the machine id and the storage port, machine-wide.
  env "XDG_CONFIG_DIRS=$folder/config-dir" "XDG_DATA_DIRS=$folder/data-dir" "HOME=$folder/home" \
    "$build_dir/src/agent/zvrbackup-prepare" >/dev/null
  env "XDG_CONFIG_DIRS=$folder/config-dir" "HOME=$folder/home" \
    "$build_dir/src/zvrreg/zvrreg" set machine "$key" portNumber dword "$port"
  env "XDG_CONFIG_DIRS=$folder/config-dir" "HOME=$folder/home" \
    "$build_dir/src/zvrreg/zvrreg" set machine "$key" UseHTTP dword 1
  [ "$(id -u)" -ne 0 ] || chown -R $((61000 + agent)):$((61000 + agent)) "$folder"
  as_user "$agent" "$build_dir/src/agent/zvrbackup" >"$folder/agent.out" 2>&1 &
  pids+=("$!")
done
for agent in $(seq "$agents"); do
  log="$root/agent-$agent/data-home/Harlix/Tessary/logs/vaultring_backup.log"
  for _ in $(seq 1200); do grep -qF "$ready_line" "$log" 2>/dev/null && break; sleep 0.1; done
  grep -qF "$ready_line" "$log" || fail "agent $agent did not start: $(tail -n 3 "$root/agent-$agent/agent.out")"
done

ucurl() {  # ucurl <agent> <curl arguments...>: the UI API admits its own user only
  as_user "$1" curl -fsS "${@:2}"
}
for agent in $(seq "$agents"); do
  api_port=$(as_user "$agent" "$build_dir/src/zvrreg/zvrreg" get user "$key" portNumber)
  api[$agent]="http://127.0.0.1:$api_port/vrapi"
  pool=$(ucurl "$agent" -X POST "${api[$agent]}/vaultrings" -H 'Content-Type: application/json' -d '{
      "vaultring": {"name": "Home '"$agent"'", "password": "pool password", "passphrase": "pool passphrase"},
      "useraccount": {"name": "user'"$agent"'@example.org", "password": "user password", "displayName": "User",
                      "recoveryData": []}}' | jq -r .vaultring.ID)
  token[$agent]=$(ucurl "$agent" -o /dev/null -D - -X POST "${api[$agent]}/vaultrings/$pool/login" \
      -H 'Content-Type: application/json' -d '{"name": "user'"$agent"'@example.org", "password": "user password"}' |
      tr -d '\r' | awk 'tolower($1) == "x-vr-auth:" {print $2}')
  [ -n "${token[$agent]}" ] || fail "agent $agent: the login gave no token"
  plan[$agent]=$(ucurl "$agent" -X POST "${api[$agent]}/backupplans" -H "X-VR-Auth: ${token[$agent]}" \
      -H 'Content-Type: application/json' -d '{
      "name": "At once", "replicationCntDesired": 1, "maxFileSize": 4000, "fileTypeExcludeMode": true,
      "versionPolicy": 4, "versionPolicyParams": "", "sharingPolicy": 0, "sharingPassword": "",
      "favorite": false}' | jq -r .guid)
  jq -n --arg folder "$root/agent-$agent/tree" '{isExclude: false, rule: $folder}' |
    ucurl "$agent" -X POST "${api[$agent]}/backupplans/${plan[$agent]}/fileselectionrule" \
      -H "X-VR-Auth: ${token[$agent]}" -H 'Content-Type: application/json' -d @- >/dev/null
  ucurl "$agent" -X POST "${api[$agent]}/backupplans/${plan[$agent]}/commit" -H "X-VR-Auth: ${token[$agent]}" >/dev/null
done

job_entry() {  # job_entry <agent>: "<status> <complete> <total>"
  ucurl "$1" "${api[$1]}/status" -H "X-VR-Auth: ${token[$1]}" |
    jq -r --arg id "${plan[$1]}" '.backupJobs[] | select(.backupPlanGUID == $id) | "\(.status) \(.complete) \(.total)"'
}
ticks() { local s; s=$(cat "/proc/$1/stat"); read -r -a f <<<"${s##*) }"; echo $((f[11] + f[12])); }
standin_ticks=$(ticks "$standin_pid")
started=$SECONDS
for agent in $(seq "$agents"); do
  ucurl "$agent" -X POST "${api[$agent]}/backupplans/${plan[$agent]}/backupjob" -H "X-VR-Auth: ${token[$agent]}" >/dev/null
done
declare -A ended=()
deadline=$((SECONDS + 1800))
while [ "${#ended[@]}" -lt "$agents" ] && [ "$SECONDS" -lt "$deadline" ]; do
  for agent in $(seq "$agents"); do
    [ -z "${ended[$agent]:-}" ] || continue
    entry=$(job_entry "$agent")
    case "$entry" in
      "3 "* | "4 "* | "5 "*)
        ended[$agent]="$entry"
        echo "agent $agent: job ended after $((SECONDS - started)) s: status, complete, total: $entry" ;;
    esac
  done
  sleep 0.5
done
echo "backups: $((SECONDS - started)) s; the stand-in's CPU $(( ($(ticks "$standin_pid") - standin_ticks) / $(getconf CLK_TCK) )) s"
failed=0
for agent in $(seq "$agents"); do
  read -r status complete total <<<"${ended[$agent]:-none 0 0}"
  if [ "$status" != 4 ] || [ "$complete" != "$total" ]; then
    echo "agent $agent: the job did not complete with every file (${ended[$agent]:-no end})" >&2
    failed=1
  fi
  log="$root/agent-$agent/data-home/Harlix/Tessary/logs/vaultring_backup.log"
  echo "agent $agent: $(grep -c NoMessageException "$log" || true) NoMessageException, $(grep -c 'too many retries' "$log" || true) 'too many retries' lines"
done
[ "$failed" -eq 0 ] || fail "not every job completed"

for agent in $(seq "$agents"); do
  folder_id=$(ucurl "$agent" -G "${api[$agent]}/localfiles" -H "X-VR-Auth: ${token[$agent]}" \
    --data-urlencode "pathMatches=$root/agent-$agent/tree/" | jq -r '.files[0].fileInfoGUID')
  job=$(jq -n --arg into "$root/agent-$agent/restored" --arg folder "$folder_id" \
      '{destinationDirectory: $into, overwriteFiles: false, fileList: [{fileInfoGUID: $folder, versionNum: 0}]}' |
    ucurl "$agent" -X POST "${api[$agent]}/restorejobs" -H "X-VR-Auth: ${token[$agent]}" \
      -H 'Content-Type: application/json' -d @- | jq -r .jobID)
  status=""
  deadline=$((SECONDS + 1800))
  while [ "$SECONDS" -lt "$deadline" ]; do
    status=$(ucurl "$agent" "${api[$agent]}/status" -H "X-VR-Auth: ${token[$agent]}" |
      jq -r --arg id "$job" '.restoreJobs[] | select(.restoreGUID == $id) | .status')
    case "$status" in 3 | 4 | 5) break ;; esac
    sleep 0.2
  done
  [ "$status" = 4 ] || fail "agent $agent: the restore did not complete (status ${status:-none})"
  diff -r "$root/agent-$agent/tree" "$root/agent-$agent/restored/tree" >/dev/null ||
    fail "agent $agent: the restore differs from its tree"
  echo "agent $agent: the restore equals its tree (diff -r)"
done
