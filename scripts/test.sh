#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: first a normal build (with the Python
# module's tests), then the same tests under the address and undefined-behaviour sanitizers, then
# the threaded parts under the thread sanitizer, then a bounded run of every fuzz target, then the
# release build with clang, then the release build, its tests and the Python module's tests in a
# Debian 13 root (scripts/debian13.sh; needs root or sudo, and Debian's package registry the first
# time). Warnings are errors in every build. Exits non-zero on any failure.
#
#   scripts/test.sh                 every test, once
#   scripts/test.sh --only PARTS    only the parts named, comma-separated, of: format, release,
#                                   sanitize, tsan, fuzz, clang, debian13
#   scripts/test.sh --repeat N      the threaded suites (IPC, reference server, engine) N times in
#                                   a row with eight jobs, in each of the three builds; stops a
#                                   suite at its first failure
#
# VEXIL_JOBS=N in the environment builds and tests with N jobs (default: one a core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

all_parts=format,release,sanitize,tsan,fuzz,clang,debian13
usage() {
  echo "usage: $0 [--repeat N | --only PARTS]   (N a positive whole number; PARTS of $all_parts)" >&2
  exit 2
}
repeat=
parts=$all_parts
case "${1:-}" in
  "") ;;
  --repeat)
    repeat=${2:-}
    [[ $repeat =~ ^[1-9][0-9]*$ ]] || usage ;;
  --only)
    parts=${2:-}
    [ -n "$parts" ] || usage
    for p in ${parts//,/ }; do
      [[ ,$all_parts, == *,$p,* ]] || usage
    done ;;
  *) usage ;;
esac
wanted() { [[ ,$parts, == *,$1,* ]]; }

bash scripts/install-deps.sh

jobs=${VEXIL_JOBS:-$(nproc)}
status=0
logs=$(mktemp -d)
summary=()
timings=()
cpu=0

# note <line>: one line of the closing summary; a line with "FAILED" in it fails the run.
note() {
  summary+=("$1")
  [[ $1 != *FAILED* ]] || status=1
}

# cpu_seconds: sets cpu to the CPU time (user and system) of every process this shell has waited
# for. The shell's own "times", not a subshell's, which has waited for none.
cpu_seconds() {
  times >"$logs/times"
  cpu=$(awk 'END { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%d", s }' "$logs/times")
}

# timed <label> <command...>: runs the command and keeps its wall and CPU time for the summary's
# table (the CPU time tells what the part costs whatever else ran beside it).
timed() {
  local label=$1 start=$SECONDS rc=0
  shift
  cpu_seconds
  local before=$cpu
  "$@" || rc=$?
  cpu_seconds
  local wall=$((SECONDS - start)) used=$((cpu - before))
  timings+=("$(printf '%-34s %4d:%02d %6d:%02d' "$label" $((wall / 60)) $((wall % 60)) $((used / 60)) $((used % 60)))")
  return "$rc"
}

# At the end, whatever stopped the run: each build's counts, the time of each part, one verdict.
finish() {
  local rc=$?
  [ "$rc" -eq 0 ] || status=1
  echo
  echo "== summary"
  local line
  for line in "${summary[@]}"; do
    echo "   $line"
  done
  if [ ${#timings[@]} -gt 0 ]; then
    echo "== time taken (min:s)                    wall    CPU"
    for line in "${timings[@]}"; do
      echo "   $line"
    done
    cpu_seconds
    printf '   %-34s %4d:%02d %6d:%02d   (load average %s at the end)\n' "whole run" $((SECONDS / 60)) \
      $((SECONDS % 60)) $((cpu / 60)) $((cpu % 60)) "$(cut -d' ' -f1-3 /proc/loadavg)"
  fi
  if [ "$status" -eq 0 ]; then
    echo "== ALL PASSED"
  else
    [ "$rc" -eq 0 ] || echo "   (the run stopped early, exit status $rc)"
    echo "== FAILED"
  fi
  rm -rf "$logs"
  exit "$status"
}
trap finish EXIT

# Commands of a suite run through this prefix: empty on the host, the Debian 13 root's runner there.
in=()

# configure <build dir> <cmake options...>: configures, then again with the same options, which
# must leave every compile command as it was (a change would rebuild on every run).
configure() {
  local dir=$1; shift
  "${in[@]}" cmake -S . -B "$dir" -G Ninja -DVEXIL_WERROR=ON "$@" >/dev/null || return
  cp "$dir/compile_commands.json" "$logs/compile_commands.json"
  "${in[@]}" cmake -S . -B "$dir" -G Ninja -DVEXIL_WERROR=ON "$@" >/dev/null || return
  if cmp -s "$logs/compile_commands.json" "$dir/compile_commands.json"; then
    note "$dir: a second configure changed nothing"
  else
    note "$dir: FAILED, a second configure changed compile_commands.json"
  fi
}

# build <build dir> <cmake targets, empty for all>
build() {
  local dir=$1 targets=$2
  echo "== $dir: configure, build"
  # shellcheck disable=SC2086
  "${in[@]}" cmake --build "$dir" --parallel "$jobs" ${targets:+--target $targets}
}

# skip_reasons <ctest log>: one line per test ctest did not pass or fail, with why. GoogleTest writes
# "<file>:<line>: Skipped" and then the test's message; ctest's own log keeps every test's output.
skip_reasons() {
  local log=$1 last=$2
  local name
  sed -n '/^The following tests did not run:/,/^[^ \t]/p' "$log" | grep -E '^\s+[0-9]+ - ' |
    while read -r _ _ name; do
      local test=${name% (*}
      local why
      why=$(awk -v t="$test" '
          $0 ~ "^[0-9]+/[0-9]+ Test: " { cur = $3 }
          cur == t && /: Skipped$/ { grab = 1; next }
          grab && (/^\[  SKIPPED \]/ || /^$/) { grab = 0 }
          grab && cur == t { print; n++ }
          cur == t && /^<end of output>/ { exit }' "$last" 2>/dev/null | head -3 | paste -sd ' ')
      echo "skipped $test: ${why:-${name##* (}}"
    done
}

# run_ctest <build dir> <ctest label regex, empty for all>: counts passed, failed and skipped
# (with why) into the summary.
run_ctest() {
  local dir=$1 labels=$2
  local select=()
  [ -n "$labels" ] && select=(-L "$labels")
  [ -n "$repeat" ] && select+=(--repeat "until-fail:$repeat")
  local log=$logs/ctest.log rc
  echo "== $dir: ctest"
  { rc=0; "${in[@]}" ctest --test-dir "$dir" --output-on-failure --parallel "${CTEST_JOBS:-$jobs}" "${select[@]}" 2>&1 ||
      rc=$?
    echo "$rc" >"$logs/rc"; } | tee "$log"
  rc=$(cat "$logs/rc")
  # ctest ends with "N% tests passed, F tests failed out of T"; a skipped test counts as passed
  # there and is listed after it under "The following tests did not run".
  local counts failed total skipped
  counts=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$counts")
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$counts")
  skip_reasons "$log" "$dir/Testing/Temporary/LastTest.log" >"$logs/skipped"
  skipped=$(wc -l <"$logs/skipped")
  if [ -z "$counts" ]; then
    note "$dir ctest: FAILED, no result (exit status $rc)"
  elif [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
    note "$dir ctest: FAILED, $((total - failed - skipped)) passed, $failed failed, $skipped skipped of $total"
  else
    note "$dir ctest: $((total - skipped)) passed, 0 failed, $skipped skipped of $total"
  fi
  local line
  while IFS= read -r line; do
    summary+=("  ${line//FAILED/failed}")
  done <"$logs/skipped"
}

# run_suite <build dir> <ctest label regex, empty for all> <cmake targets, empty for all> <cmake options...>
# Fails when the build does (its tests' failures are in the summary).
run_suite() {
  local dir=$1 labels=$2 targets=$3; shift 3
  timed "$dir: configure" configure "$dir" "$@" || { note "$dir: FAILED to configure"; return 1; }
  timed "$dir: build" build "$dir" "$targets" || { note "$dir: FAILED to build"; return 1; }
  timed "$dir: ctest" run_ctest "$dir" "$labels"
}

# with_pytest <build dir> <cmake options...>: run_suite, then the Python module's tests when it built.
with_pytest() {
  local dir=$1; shift
  if run_suite "$dir" "" "" "$@"; then
    timed "$dir: pytest" run_pytest "$dir"
  else
    note "$dir pytest: not run, as the build failed"
  fi
}

# run_pytest <build dir>: the Python module's tests on the platform's own interpreter, against the
# build's module and server.
run_pytest() {
  local dir=$1
  echo "== $dir: the Python module's tests"
  { rc=0; "${in[@]}" env VEXIL_BUILD_DIR="$dir" /usr/bin/python3 -m pytest -q -rs tests/python 2>&1 || rc=$?
    echo "$rc" >"$logs/rc"; } | tee "$logs/pytest.log"
  local pytest_rc
  pytest_rc=$(cat "$logs/rc")
  # pytest -q ends with e.g. "212 passed, 1 skipped in 40.1s"; -rs lists each skip as
  # "SKIPPED [1] tests/python/test_x.py:12: why".
  local counts
  counts=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed)' "$logs/pytest.log" | tail -1 | sed -E 's/^=+ //; s/ in [0-9.]+s.*//')
  [[ $counts == *skipped* ]] || counts="${counts:-no result}, 0 skipped"
  if [ "$pytest_rc" -eq 0 ]; then
    note "$dir pytest: $counts"
  else
    note "$dir pytest: FAILED, $counts (exit status $pytest_rc)"
  fi
  local line
  while IFS= read -r line; do
    summary+=("  ${line//FAILED/failed}")
  done < <(grep -E '^SKIPPED \[[0-9]+\] ' "$logs/pytest.log" | sed -E 's/^SKIPPED \[([0-9]+)\] /skipped (\1) /')
}

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

# The tree stays formatted as .clang-format says, with Debian's clang-format.
check_format() {
  echo "== clang-format: every C++ file as .clang-format says"
  local files
  mapfile -d '' files < <(git ls-files -z '*.cpp' '*.h')
  if clang-format --dry-run --Werror "${files[@]}" 2>"$logs/format.log"; then
    note "clang-format: ${#files[@]} files formatted"
  else
    head -20 "$logs/format.log"
    note "clang-format: FAILED, $(grep -c 'error:' "$logs/format.log") lines to reformat (clang-format -i <file>)"
  fi
}

if [ -n "$repeat" ]; then
  threaded="^(ipc_tools|reference_server|basecall_client)$"
  targets="tests_ipc_tools tests_reference_server tests_basecall_client"
  CTEST_JOBS=8 run_suite build/release "$threaded" "$targets" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXIL_BUILD_BENCH=ON || true
  CTEST_JOBS=8 run_suite build/sanitize "$threaded" "$targets" -DCMAKE_BUILD_TYPE=Debug -DVEXIL_SANITIZE=ON -DVEXIL_BUILD_BENCH=OFF || true
  CTEST_JOBS=8 run_suite build/tsan "$threaded" "$targets" -DCMAKE_BUILD_TYPE=Debug -DVEXIL_TSAN=ON -DVEXIL_BUILD_BENCH=OFF || true
  [ "$status" -ne 0 ] || note "the threaded suites passed $repeat times in a row in every build"
  exit 0
fi

if wanted format; then
  timed "clang-format" check_format
fi

if wanted release; then
  with_pytest build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXIL_BUILD_BENCH=ON
fi

if wanted sanitize; then
  run_suite build/sanitize "" "" -DCMAKE_BUILD_TYPE=Debug -DVEXIL_SANITIZE=ON -DVEXIL_BUILD_BENCH=OFF || true
fi

# The threaded parts (active objects, tracing, read coordination, the broker, the reference
# server, the client engine) again under the thread sanitizer.
# Half as many tests at once: the sanitizer slows every thread several times over.
if wanted tsan; then
  CTEST_JOBS=$(((jobs + 1) / 2)) run_suite build/tsan "^(common|interfaces|ipc_tools|reference_server|basecall_client|client_api)" \
    "tests_common tests_common_diagnostics tests_interfaces tests_ipc_tools tests_reference_server tests_basecall_client tests_client_api" \
    -DCMAKE_BUILD_TYPE=Debug -DVEXIL_TSAN=ON -DVEXIL_BUILD_BENCH=OFF || true
fi

# Everything a server sends, fuzzed for a bounded time per input.
fuzz() {
  echo "== build/fuzz: every fuzz target for 15 s"
  { rc=0; bash scripts/fuzz.sh 15 4 2>&1 || rc=$?; echo "$rc" >"$logs/rc"; } | tee "$logs/fuzz.log"
  local fuzz_rc fuzz_ok fuzz_failed
  fuzz_rc=$(cat "$logs/rc")
  fuzz_ok=$(grep -cE '^[a-z_0-9]+ +ok ' "$logs/fuzz.log" || true)
  fuzz_failed=$(grep -cE '^[a-z_0-9]+ +FAILED ' "$logs/fuzz.log" || true)
  if [ "$fuzz_rc" -eq 0 ]; then
    note "build/fuzz: $fuzz_ok fuzz targets ran 15 s each without a finding"
  else
    note "build/fuzz: FAILED, $fuzz_ok targets ok, $fuzz_failed failed (exit status $fuzz_rc)"
  fi
}
if wanted fuzz; then
  timed "build/fuzz: build, 15 s a target" fuzz
fi

# The release build with the host's clang: the tree keeps to both compilers' warnings.
if wanted clang; then
  CC=clang CXX=clang++ run_suite build/clang "" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXIL_BUILD_BENCH=ON || true
fi

# Today's Debian: the release build, its tests and the Python module's tests in a Debian 13 root,
# with the packages the tree's own install-deps.sh installs there (GCC 14, Boost 1.83, Python 3.13).
if wanted debian13; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "== Debian 13 root: made if missing or broken, then the tree's install-deps.sh inside"
  if timed "debian13: root" "${as_root[@]}" bash scripts/debian13.sh root &&
    timed "debian13: install-deps" "${as_root[@]}" bash scripts/debian13.sh run "$root" -- true; then
    in=("${as_root[@]}" bash scripts/debian13.sh run "$root" --)
    with_pytest build/debian13 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXIL_BUILD_BENCH=ON
    in=()
  else
    note "debian13: FAILED to make the root or install the packages in it"
  fi
fi
