#!/usr/bin/env bash
# Installs, from Debian's packages, only what the build and the tests need and
# the machine lacks. Quiet and quick when everything is there.
set -euo pipefail

packages=(
  cmake g++ make
  # Boost: headers (Asio, Bind, SmartPtr, Format, Uuid, LexicalCast, Algorithm,
  # Tokenizer, Exception) and the compiled libraries the code links.
  libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev
  libboost-filesystem-dev libboost-random-dev
  libgtest-dev libgmock-dev
  # Fuzzing (libFuzzer comes with clang's runtime).
  clang libclang-rt-14-dev
  # Benchmarks and the peers they are measured against.
  libbenchmark-dev libhttp-parser-dev libpugixml-dev
  # The command-line HTTP client the streaming download is measured beside.
  curl
  # Network namespaces for the network tests.
  iproute2
  # Real UPnP peers: the GUPnP 1.6 control point from /usr/bin/python3, and
  # the SSDP and eventing command-line tools.
  python3-gi gir1.2-gupnp-1.6 gir1.2-gssdp-1.6 gupnp-tools
  # The Java binding: jni.h and libjvm, and javac for the stand-in classes.
  openjdk-17-jdk-headless
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
