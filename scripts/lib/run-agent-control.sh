# Sourced by the scripts that drive scripts/run-agent as a user would (the
# README walk-through test, the comparison benchmark). The caller sets
# private_env (array), run_log, agent_log, ready_line, build_dir and repo_dir,
# and defines fail.

run_agent_pid=""

# True while the process exists and has not ended (a zombie has ended).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(echo "${stat##*) }" | cut -c1)" != Z ]
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

agent_ready() { grep -qF "$ready_line" "$agent_log" 2>/dev/null; }
agent_ready_or_gone() { agent_ready || ! alive "$run_agent_pid"; }

# Starts run-agent in a process group of its own and waits for the agent to
# be ready. The storage port lies outside the kernel's range for ephemeral
# ports, so no test that binds port 0 takes it; another port when this one is
# in use.
start_run_agent() {
  local attempt port status
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))
    env "${private_env[@]}" "ZARV_STORAGE_PORT=$port" \
      setsid "$repo_dir/scripts/run-agent" "$build_dir" >"$run_log" 2>&1 </dev/null &
    run_agent_pid=$!
    wait_for 120 agent_ready_or_gone || fail "the agent did not start within 120 s"
    agent_ready && return 0
    status=0
    wait "$run_agent_pid" || status=$?
    run_agent_pid=""
    grep -qF "did not start on port $port" "$run_log" ||
      fail "run-agent ended with exit code $status before the agent was ready"
  done
  fail "no free storage port after 5 tries"
}

# Stops run-agent as Ctrl-C does (SIGINT to its process group: the agent stops
# itself, then the script stops the stand-in); its exit status is run-agent's.
stop_run_agent() {
  local pid=$run_agent_pid status=0
  run_agent_pid=""
  kill -INT -- "-$pid" 2>/dev/null || true
  wait_for 60 eval "! alive $pid" || kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}
