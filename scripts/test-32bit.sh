#!/usr/bin/env bash
# One 32-bit leg of the test command, from nothing: installs its cross
# toolchain and libraries, builds the suite with the toolchain file in cmake/
# (conversion warnings on the library's folders), and runs it: the ARM build
# under the user-mode emulator, the x86 build natively.
#
#   scripts/test-32bit.sh armhf|i386
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
arch=${1:?usage: $0 armhf|i386}
jobs=${KEL_JOBS:-$(nproc)}
dir=build/$arch

started=$SECONDS
scripts/install-deps.sh "$arch"
setup_seconds=$((SECONDS - started))

started=$SECONDS
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" -DKEL_CONVERSION_WARNINGS=ON \
  -DKEL_JNI_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$jobs" >/dev/null 2>"$dir.build.log" || { cat "$dir.build.log"; exit 1; }
build_seconds=$((SECONDS - started))

started=$SECONDS
status=0
(cd "$dir" && ctest -j"$jobs" --output-on-failure) || status=1
test_seconds=$((SECONDS - started))

echo "== $arch: set-up ${setup_seconds}s, build ${build_seconds}s, tests ${test_seconds}s"
exit $status
