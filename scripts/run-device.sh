#!/usr/bin/env bash
# Runs this machine as a FileTransferServer device on its network, through the
# library's Java binding and the project's own host program (host/), building
# first whatever is missing. Ctrl-C stops the device.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<USAGE
usage: scripts/run-device.sh [options]

  --iface NAME          serve on this interface (repeatable); default: every
                        interface that is up with an IPv4 address, but loopback
  --download-dir DIR    where received files land (default: $root/received)
  --desc-dir DIR        the device's description folder, made from the
                        project's template on first use and kept, so the device
                        keeps its UDN (default: $root/state/description)
  --name TEXT           the device's friendly name
  --accept auto|deny|ask
                        what to answer a sender's session request; ask names
                        the sender and waits briefly for y/n on the terminal
                        (default: ask on a terminal, auto otherwise)
  --help                this text

The device listens on 1900/udp and 4842/udp (SSDP) and 8387/tcp (HTTP; the
next free port above it when taken).
USAGE
}

for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
  esac
done

# KEL_DEVICE_BUILD_DIR: the build to run from (default build/device, made here);
# KEL_DEVICE_NO_BUILD=1 only runs what that build holds; KEL_JAVA_OPTIONS are
# given to the Java VM; KEL_DEVICE_LOG is where the library's own log (its
# standard error) is appended, default state/device.log, empty to keep it on
# standard error; KEL_DEVICE_LOG_LIMIT is the size in bytes at which that file
# becomes its ".1" (replacing the one before) and a new one starts, default
# 64 MiB; KEL_JAVA_PRELOAD is preloaded into the Java VM alone (the sanitizer
# runtime a sanitizer build of the library needs).
build=${KEL_DEVICE_BUILD_DIR:-$root/build/device}
if [ "${KEL_DEVICE_NO_BUILD:-}" != 1 ]; then
  "$root/scripts/install-deps.sh" device
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "configuring $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_BUILD_TESTS=OFF >/dev/null
  fi
  jobs=$(nproc)
  [ "$jobs" -gt 6 ] && jobs=6
  echo "building the device library and host in $build"
  cmake --build "$build" -j"$jobs" --target kel_fileshareserver kel_device_host >"$build.build.log" 2>&1 ||
    { cat "$build.build.log" >&2; exit 1; }
fi
if [ ! -f "$build/device_host.env" ]; then
  echo "run-device: $build holds no device host (is a JDK installed?)" >&2
  exit 1
fi
# shellcheck source=/dev/null
. "$build/device_host.env"

# Appends standard input to the file $1 line by line and keeps it below $2
# bytes: a line that would take it past that makes it $1.1 first, so a device
# left running holds at most twice the limit. Signals are left to the host,
# so that its last lines (those of the shutdown) are still written; input ends
# when the host has gone.
keep_log() {
  local file=$1 limit=$2 size=0
  [ -f "$file" ] && size=$(stat -c %s -- "$file")
  if [ "$size" -ge "$limit" ]; then
    mv -f -- "$file" "$file.1"
    size=0
  fi
  trap '' INT TERM HUP
  local awk=(awk)
  # mawk waits for a full buffer on a pipe unless told to read by lines.
  command -v mawk >/dev/null && awk=(mawk -W interactive)
  # shellcheck disable=SC2016 # the awk program and its shell command expand their own
  KEL_LOG_FILE=$file LC_ALL=C exec "${awk[@]}" -v limit="$limit" -v size="$size" '
    BEGIN { file = ENVIRON["KEL_LOG_FILE"] }
    {
      n = length($0) + 1
      if (size > 0 && size + n > limit) {
        close(file)
        system("mv -f -- \"$KEL_LOG_FILE\" \"$KEL_LOG_FILE.1\"")
        size = 0
      }
      print >> file
      fflush(file)
      size += n
    }'
}

log=${KEL_DEVICE_LOG-$root/state/device.log}
if [ -n "$log" ]; then
  limit=${KEL_DEVICE_LOG_LIMIT:-67108864}
  case "$limit" in
    '' | *[!0-9]* | 0)
      echo "run-device: KEL_DEVICE_LOG_LIMIT must be a size in bytes, not $limit" >&2
      exit 1
      ;;
  esac
  mkdir -p "$(dirname "$log")"
  echo "the library's log is appended to $log (kept below $limit bytes, with the one before in $log.1)"
  exec 2> >(keep_log "$log" "$limit")
fi
[ -n "${KEL_JAVA_PRELOAD:-}" ] && export LD_PRELOAD="$KEL_JAVA_PRELOAD"
# The host's Java side only prints and asks: the client compiler is all it
# needs, and the server compiler's work memory (tens of MiB at its peak, kept
# by the allocator afterwards) would dwarf the library's in this process.
# KEL_JAVA_OPTIONS come after, so -XX:TieredStopAtLevel=4 there restores it.
# shellcheck disable=SC2086
exec "$KEL_HOST_JAVA" -XX:TieredStopAtLevel=1 ${KEL_JAVA_OPTIONS:-} \
  -Djava.library.path="$KEL_HOST_LIBRARY_DIR" \
  -Dkel.host.downloadDir="$root/received" \
  -Dkel.host.descDir="$root/state/description" \
  -Dkel.host.templateDir="$root/tests/support/description" \
  -cp "$KEL_HOST_CLASSPATH" kel.host.DeviceHost "$@"
