#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds descriptor_limit/short_of_descriptors.cpp against
# the installed package through find_package(vexil_client), and connects it to a reference server
# with 0 to 9 file descriptors free under RLIMIT_NOFILE 64: short of the 8 a connected client holds,
# the connect must fail with "failed" and a message naming the cause, and never abort the process;
# with 8 or more it connects. Then 12 clients connect at once with 40 descriptors free, ten times:
# four or five connect (a client that waits for its server holds the descriptor that cuts its wait
# short, which may be the one a fifth would need), the others fail naming the descriptors, none aborts. Then descriptors and threads
# are counted before connecting, after, and after disconnect, finish and failed connects.
set -euo pipefail
build_dir=$1
program_dir=$2
sanitizer_flags=${3:-}
server_program=$4
# shellcheck source=../installed_package_steps.sh
source "$(dirname "${BASH_SOURCE[0]}")/../installed_package_steps.sh"

install_package "$build_dir" "$work/prefix"
build_against_package "$program_dir" "$work/build" "$work/prefix" "$sanitizer_flags"

endpoint=ipc://$work/server.sock
start_server "$server_program" "$endpoint"

counts="0 1 2 3 4 5 6 7 8 9"
if [[ $sanitizer_flags == *undefined* ]]; then
  # UBSan's vptr check opens a pipe to see whether an object's memory is readable: short of two
  # descriptors it reports the object as having an invalid vptr. The client's own threads take one
  # or two meanwhile (the descriptor count reads /proc/self/fd; a loaded link reconnects), so under
  # UBSan the counts leave it room.
  counts="4 5 6 7 16"
fi

failures=0
for free in $counts; do
  status=0
  output=$("$work/build/short_of_descriptors" "$endpoint" "$free" 2>"$work/stderr.log") || status=$?
  code=${output%%$'\t'*}
  message=${output#*$'\t'}
  if [ "$status" -ne 0 ]; then
    echo "$free free: the program ended with status $status:" >&2
    grep -m 5 -E 'runtime error|ERROR|Assertion|terminate' "$work/stderr.log" >&2 || tail -3 "$work/stderr.log" >&2
    failures=$((failures + 1))
  elif [ "$free" -lt 8 ]; then
    # failed (12), naming the cause and what a client needs
    if [ "$code" != 12 ] || [[ $message != *"Too many open files"* ]] || [[ $message != *"each connected client holds 8"* ]]; then
      echo "$free free: expected failed naming the descriptors, got: $output" >&2
      failures=$((failures + 1))
    fi
  elif [ "$code" != 0 ]; then
    echo "$free free: expected success, got: $output" >&2
    failures=$((failures + 1))
  fi
done

# Under UBSan, whose vptr checks each take a pipe for a moment, twelve threads checking at once
# find none to spare when the clients have taken all but a few: there every client gets room (10
# each, with its connection's watch), and the clients only connect at once.
at_once_free=40
expected_connected=5
fewest_connected=4
if [[ $sanitizer_flags == *undefined* ]]; then
  at_once_free=$((12 * 10 + 16))
  expected_connected=12
  fewest_connected=12
fi
for run in $(seq 1 10); do
  status=0
  "$work/build/many_clients" "$endpoint" at_once 12 "$at_once_free" >"$work/at_once.out" 2>"$work/stderr.log" ||
    status=$?
  if [ "$status" -ne 0 ]; then
    echo "12 clients at once, run $run: the program ended with status $status:" >&2
    grep -m 5 -E 'runtime error|ERROR|Assertion|terminate|Too many' "$work/stderr.log" >&2 || tail -3 "$work/stderr.log" >&2
    failures=$((failures + 1))
    continue
  fi
  connected=$(grep -c $'^0\t' "$work/at_once.out" || true)
  short=$(grep -c $'^12\t.*Too many open files' "$work/at_once.out" || true)
  if [ $((connected + short)) -ne 12 ] || [ "$connected" -gt "$expected_connected" ] ||
    [ "$connected" -lt "$fewest_connected" ]; then
    echo "12 clients at once with $at_once_free descriptors free, run $run: expected $expected_connected connected," \
      "the rest failed naming the descriptors, got:" >&2
    cat "$work/at_once.out" >&2
    failures=$((failures + 1))
  fi
done

if ! "$work/build/many_clients" "$endpoint" release >"$work/release.out" 2>"$work/stderr.log"; then
  echo "descriptors or threads left after the connection ended:" >&2
  cat "$work/release.out" >&2
  grep -v '^\[zev' "$work/stderr.log" | tail -5 >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "short of descriptors, connect fails with a code naming them, one client at a time or many at once;" \
  "with enough it connects; an ended connection holds no descriptor and no thread"
