#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds descriptor_limit/many_clients.cpp against the
# installed package through find_package(vexil_client), and connects clients one after another,
# each kept connected, under a limit on tasks (ulimit -u, as the user nobody when run as root: the
# limit does not bind root) and on address space (ulimit -v): the client that cannot start a thread
# must fail with "failed" and a message naming the cause, and the process must not abort.
set -euo pipefail
build_dir=$1
program_dir=$2
sanitizer_flags=${3:-}
server_program=$4
# shellcheck source=../installed_package_steps.sh
source "$(dirname "${BASH_SOURCE[0]}")/../installed_package_steps.sh"

install_package "$build_dir" "$work/prefix"
build_against_package "$program_dir" "$work/build" "$work/prefix" "$sanitizer_flags"
chmod 755 "$work"

# TCP on the loopback: another user cannot open the server's ipc:// socket.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
endpoint=tcp://127.0.0.1:$port
start_server "$server_program" "$endpoint"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

# <ulimit option> <clients and options>: the limits on tasks reach, in turn, each thread that a
# connect starts (with a state change handler: the handler's, the notifier, the worker, ZeroMQ's).
limits=("-u 12" 10 "-u 16" 10)
for tasks in 12 13 14 15 16; do
  limits+=("-u $tasks" "10 handler")
done
if [ -z "$sanitizer_flags" ]; then
  # A sanitizer reserves more address space than any such limit leaves.
  limits+=("-v 1000000" 20 "-v 2000000" 40)
fi

failures=0
for ((i = 0; i < ${#limits[@]}; i += 2)); do
  limit=${limits[i]}
  clients=${limits[i + 1]}
  status=0
  # shellcheck disable=SC2086
  "${as_user[@]}" bash -c "ulimit $limit && exec \"\$0\" \"\$@\"" "$work/build/many_clients" "$endpoint" in_turn \
    $clients >"$work/out.log" 2>"$work/stderr.log" || status=$?
  last=$(tail -1 "$work/out.log")
  if [ "$status" -ne 0 ]; then
    echo "ulimit $limit: the program ended with status $status:" >&2
    grep -m 5 -E 'runtime error|ERROR|Assertion|terminate|unavailable' "$work/stderr.log" >&2 || tail -3 "$work/stderr.log" >&2
    failures=$((failures + 1))
  elif [[ $last != $'12\t'*"could not start a thread"*"MALLOC_ARENA_MAX"* ]]; then
    echo "ulimit $limit, $clients clients: expected the last to fail naming the thread, got:" >&2
    cat "$work/out.log" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "short of threads, connect fails with a code naming them and the process goes on"
