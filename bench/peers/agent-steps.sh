# Sourced by the benchmark scripts that drive this system as a user would:
# scripts/run-agent's two programs with private XDG folders, steered through
# the UI API with curl as in the README's walk-through. The caller sets
# build_dir and repo_dir and defines fail; it sources
# scripts/lib/run-agent-control.sh after this file.

# Requires the four programs in build_dir (made absolute), makes the run's
# temporary folder (root, below ${TMPDIR:-/tmp}) and removes it at exit,
# stopping run-agent first. An exit status above `quiet_status` (0 unless
# set) shows run-agent's last lines.
set_up_run() {  # set_up_run <name of the run>
  local program
  build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || fail "no build folder $build_dir"
  for program in src/agent/zvrbackup src/agent/zvrbackup-prepare src/zvrreg/zvrreg \
    tests/support/storage/zvrstorage_double; do
    [ -x "$build_dir/$program" ] ||
      fail "not built: $build_dir/$program (cmake --build $build_dir --target zvrbackup zvrbackup-prepare zvrreg zvrstorage_double)"
  done
  root=$(mktemp -d "${TMPDIR:-/tmp}/zarv-$1-XXXXXX")
  run_log="$root/run-agent.log"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

cleanup() {
  local status=$?
  trap - EXIT
  stop_status_follower
  [ -z "$run_agent_pid" ] || stop_run_agent || true
  if [ "$status" -gt "${quiet_status:-0}" ] && [ -f "$run_log" ]; then
    echo "--- run-agent output (last 20 lines)" >&2
    tail -n 20 "$run_log" >&2 || true
  fi
  rm -rf "$root"
  exit "$status"
}

# Fresh XDG folders for one run of the agent and the stand-in; sets
# private_env, agent_log and run_log.
private_folders() {  # private_folders <folder>
  private_env=(
    "HOME=$1/agent-home"
    "XDG_DATA_HOME=$1/data-home" "XDG_DATA_DIRS=$1/data-dir"
    "XDG_CONFIG_HOME=$1/config-home" "XDG_CONFIG_DIRS=$1/config-dir"
    "XDG_CACHE_HOME=$1/cache-home" "XDG_STATE_HOME=$1/state-home"
  )
  mkdir -p "$1/agent-home" "$1/data-home" "$1/data-dir" "$1/config-home" "$1/config-dir"
  agent_log="$1/data-home/Harlix/Tessary/logs/vaultring_backup.log"
  run_log="$1/run-agent.log"
}

product_key='SOFTWARE\Harlix\Harlix Tessary'

# The registry tool on the private folders.
private_registry() {  # private_registry <zvrreg arguments...>
  env "${private_env[@]}" "$build_dir/src/zvrreg/zvrreg" "$@"
}

# Sets agent_pid and standin_pid: the agent and the stand-in of the private
# folder given, found by their environment.
find_our_processes() {  # find_our_processes <folder>
  local pid
  agent_pid="" standin_pid=""
  for pid in $(pgrep -x 'zvrbackup|zvrstorage_doub'); do
    grep -qzxF "XDG_CONFIG_HOME=$1/config-home" "/proc/$pid/environ" 2>/dev/null || continue
    case "$(cat "/proc/$pid/comm")" in
      zvrbackup) agent_pid=$pid ;;
      *) standin_pid=$pid ;;
    esac
  done
  [ -n "$agent_pid" ] && [ -n "$standin_pid" ] || fail "cannot find the agent and the stand-in"
}

# Creates a pool with one user and logs in; sets api and token.
open_pool() {
  local port pool
  port=$(private_registry get user "$product_key" portNumber)
  api="http://127.0.0.1:$port/vrapi"
  pool=$(curl -fsS -X POST "$api/vaultrings" -H 'Content-Type: application/json' -d '{
      "vaultring": {"name": "Home", "password": "pool password", "passphrase": "pool passphrase"},
      "useraccount": {"name": "ann@example.org", "password": "ann password", "displayName": "Ann",
                      "recoveryData": []}}' | jq -r .vaultring.ID)
  token=$(curl -fsS -o /dev/null -D - -X POST "$api/vaultrings/$pool/login" -H 'Content-Type: application/json' \
      -d '{"name": "ann@example.org", "password": "ann password"}' |
      tr -d '\r' | awk 'tolower($1) == "x-vr-auth:" {print $2}')
  [ -n "$token" ] || fail "the login gave no X-VR-Auth token"
}

# Creates and commits a plan of one include rule; sets plan.
add_plan() {  # add_plan <folder>
  plan=$(curl -fsS -X POST "$api/backupplans" -H "X-VR-Auth: $token" -H 'Content-Type: application/json' -d '{
      "name": "Compare", "replicationCntDesired": 1, "maxFileSize": 4000, "fileTypeExcludeMode": true,
      "versionPolicy": 4, "versionPolicyParams": "", "sharingPolicy": 0, "sharingPassword": "",
      "favorite": false}' | jq -r .guid)
  jq -n --arg folder "$1" '{isExclude: false, rule: $folder}' |
    curl -fsS -X POST "$api/backupplans/$plan/fileselectionrule" -H "X-VR-Auth: $token" \
      -H 'Content-Type: application/json' -d @- >/dev/null
  curl -fsS -X POST "$api/backupplans/$plan/commit" -H "X-VR-Auth: $token" >/dev/null
}

# One process (bench/peers/follow-status) follows the jobs of the agent that
# open_pool logged in to, for the whole run: started once, its start counts in
# no step's figures.
status_follower_pid=""
start_status_follower() {
  coproc STATUS_FOLLOWER { exec "$repo_dir/bench/peers/follow-status" "$api" "$token"; }
  status_follower_pid=$STATUS_FOLLOWER_PID
}
stop_status_follower() {
  [ -n "$status_follower_pid" ] || return 0
  kill "$status_follower_pid" 2>/dev/null || true
  wait "$status_follower_pid" 2>/dev/null || true
  status_follower_pid=""
}
# Sets `followed` to the follower's answer to one request (see follow-status).
ask_status_follower() {  # ask_status_follower <request>
  [ -n "$status_follower_pid" ] || start_status_follower
  printf '%s\n' "$1" >&"${STATUS_FOLLOWER[1]}"
  IFS= read -r followed <&"${STATUS_FOLLOWER[0]}" || followed=""
}

# Starts a backup job of the plan; sets entry_before to the plan's entry in
# the status document before it ("<status> <lastEndTime>").
start_backup() {
  ask_status_follower "entry $plan"
  entry_before=$followed
  curl -fsS -X POST "$api/backupplans/$plan/backupjob" -H "X-VR-Auth: $token" >/dev/null
}

# Waits for the job of the plan that start_backup began, then requires status 4.
follow_backup() {
  ask_status_follower "backup $plan $entry_before"
  [ "${followed%% *}" = 4 ] || fail "the backup job did not complete (${followed:-no entry})"
}
