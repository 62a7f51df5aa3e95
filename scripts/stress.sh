#!/usr/bin/env bash
# Runs each test binary of a build many times at once on a loaded machine, to
# find tests that pass only by chance. Every suite runs in PROCESSES parallel
# processes of REPEAT repetitions each (so every case runs PROCESSES x REPEAT
# times), beside HOGS busy loops. The whole run stops at its time bound; the
# suites it did not reach are reported as not run.
#
#   scripts/stress.sh BUILD_DIR [SUITE_REGEX]
#
# Environment: KEL_STRESS_PROCESSES (15), KEL_STRESS_REPEAT (20),
# KEL_STRESS_HOGS (3), KEL_STRESS_SECONDS (3600), KEL_STRESS_LOGS (a new
# temporary folder). Prints one line per suite (case runs, failures, crashed
# processes) and a total; exits 1 on any failure or unfinished suite.
set -uo pipefail
build=${1:?usage: scripts/stress.sh BUILD_DIR [SUITE_REGEX]}
filter=${2:-.}
processes=${KEL_STRESS_PROCESSES:-15}
repeat=${KEL_STRESS_REPEAT:-20}
hogs=${KEL_STRESS_HOGS:-3}
seconds=${KEL_STRESS_SECONDS:-3600}
logs=${KEL_STRESS_LOGS:-$(mktemp -d /tmp/kel-stress.XXXXXX)}
mkdir -p "$logs"
deadline=$(( $(date +%s) + seconds ))

case "$build" in
  *asan*) export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
          export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ;;
  *tsan*) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
esac

hog_pids=()
stop_hogs() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait "${hog_pids[@]}" 2>/dev/null
}
trap stop_hogs EXIT
for ((i = 0; i < hogs; i++)); do
  yes >/dev/null &
  hog_pids+=($!)
done

mapfile -t suites < <(find "$build/tests" -type f -name '*_test' -perm -u+x | sort | grep -E -- "$filter")
echo "stress: ${#suites[@]} suites, $processes processes x $repeat repeats, $hogs hogs, logs in $logs"

status=0
total_runs=0 total_failures=0
for suite in "${suites[@]}"; do
  name=$(basename "$suite")
  left=$(( deadline - $(date +%s) ))
  if (( left <= 0 )); then
    echo "$name: not run (time bound reached)"
    status=1
    continue
  fi
  start=$(date +%s)
  pids=()
  for ((p = 0; p < processes; p++)); do
    timeout -k 10 "$left" "$suite" --gtest_repeat="$repeat" \
      >"$logs/$name.$p.log" 2>&1 &
    pids+=($!)
  done
  crashed=0
  for ((p = 0; p < processes; p++)); do
    wait "${pids[$p]}"
    rc=$?
    log="$logs/$name.$p.log"
    # 1 is GoogleTest's own for a failed case; anything else (a sanitizer's
    # abort, a signal, the time bound) ended the process before its end.
    if (( rc != 0 )) && { (( rc != 1 )) || ! grep -q '^\[  FAILED  \] .* ms)$' "$log"; }; then
      crashed=$((crashed + 1))
      echo "$name: process $p ended with $rc, see $log"
    fi
  done
  # Each case run ends in one line with its time; the summaries after each
  # repetition list the failed ones again, without a time.
  count() { cat "$logs/$name".*.log | grep -c "^\[$1\] .* ms)\$" || true; }
  ok=$(count '       OK ')
  failed=$(count '  FAILED  ')
  skipped=$(count '  SKIPPED ')
  # The fewest runs of one case, whatever their outcome.
  fewest=$(cat "$logs/$name".*.log |
           sed -n 's/^\[\(       OK \|  FAILED  \|  SKIPPED \)\] \([^ ]*\) (.* ms)$/\2/p' |
           sort | uniq -c | sort -n | head -n1 | awk '{print $1}')
  runs=$(( ok + failed + skipped ))
  total_runs=$((total_runs + runs))
  total_failures=$((total_failures + failed + crashed))
  echo "$name: $runs case runs (each case at least ${fewest:-0}), $failed failed," \
       "$skipped skipped, $crashed processes crashed or timed out, $(( $(date +%s) - start ))s"
  if (( failed + crashed > 0 )); then
    status=1
    grep -h '^\[  FAILED  \] .* ms)$' "$logs/$name".*.log | sed 's/ (.* ms)$//' | sort | uniq -c
  fi
done
echo "stress total: $total_runs case runs, $total_failures failures"
exit $status
