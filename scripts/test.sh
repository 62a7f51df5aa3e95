#!/usr/bin/env bash
# Builds and runs every test on this machine, from nothing: installs what is
# missing, then an ordinary build, an ASan+UBSan build and a TSan build of the
# whole suite, the fuzz targets for a short run each, and the benchmarks (built,
# not run: scripts/bench.sh runs them); then the 32-bit legs, each with its own
# set-up: 32-bit ARM under an emulator and 32-bit x86 natively
# (scripts/test-32bit.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${KEL_FUZZ_SECONDS:-30}

scripts/install-deps.sh

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null 2>"$dir.build.log" || { cat "$dir.build.log"; exit 1; }
}

echo "== build: plain (with benchmarks)"
configure build/plain -DKEL_BUILD_BENCH=ON
echo "== build: asan+ubsan"
configure build/asan -DKEL_SANITIZE=address
echo "== build: tsan"
configure build/tsan -DKEL_SANITIZE=thread
echo "== build: fuzz"
configure build/fuzz -DKEL_BUILD_FUZZ=ON -DKEL_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# Each target runs on its seeds and on what earlier runs found, kept outside
# the tree; what it finds now is added there.
fuzz_cache=${XDG_CACHE_HOME:-$HOME/.cache}/kel_fileshareserver/fuzz
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  target=build/fuzz/fuzz/$name
  if [ ! -x "$target" ]; then
    echo "FAIL: fuzz target $name was not built ($target missing)" >&2
    exit 1
  fi
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  if [ ! -d "$seeds" ]; then
    echo "FAIL: fuzz target $name has no seed corpus ($seeds)" >&2
    exit 1
  fi
  found="$fuzz_cache/${name#fuzz_}"
  mkdir -p "$found"
  echo "== fuzz: $name for ${fuzz_seconds}s ($(ls "$found" | wc -l) found earlier)"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
    -artifact_prefix="build/fuzz/$name-" "$found" "$seeds" \
    >"build/fuzz/$name.log" 2>&1 || { tail -n 60 "build/fuzz/$name.log"; exit 1; }
done

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

if [ "${KEL_TEST_UNPRIVILEGED:-}" = 1 ]; then
  echo "== KEL_TEST_UNPRIVILEGED=1: tests that need network namespaces are skipped"
elif [ "$(id -u)" -ne 0 ]; then
  echo "== not root: tests that need network namespaces will fail" \
       "(KEL_TEST_UNPRIVILEGED=1 skips them instead)"
fi

status=0
for variant in tsan asan plain; do
  echo "== tests: $variant"
  (cd build/$variant && ctest -j"$jobs" --output-on-failure) || status=1
done
for arch in armhf i386; do
  echo "== 32-bit leg: $arch"
  scripts/test-32bit.sh "$arch" || status=1
done
exit $status
