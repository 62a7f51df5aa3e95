#!/usr/bin/env bash
# Installs, from Debian's packages, only what the build and the tests need and
# the machine lacks. Quiet and quick when everything is there.
#
#   scripts/install-deps.sh           the native build, the fuzz targets, the benchmarks
#   scripts/install-deps.sh device    only what scripts/run-device.sh needs to build and run
#   scripts/install-deps.sh armhf     the 32-bit ARM cross build and the emulator it runs under
#   scripts/install-deps.sh i386      the 32-bit x86 cross build, run natively
set -euo pipefail

arch=${1:-}
packages=()
case "$arch" in
  "")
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
    ;;
  device)
    packages=(
      cmake g++ make
      libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev
      libboost-filesystem-dev libboost-random-dev
      # The Java binding, the stand-in classes and the host program, and the VM it runs in.
      openjdk-17-jdk-headless
    )
    ;;
  armhf | i386)
    packages=(cmake make iproute2 "crossbuild-essential-$arch")
    # The emulator runs the ARM binaries; i386 ones run on the x86-64 kernel.
    [ "$arch" = armhf ] && packages+=(qemu-user)
    for p in libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev \
             libboost-filesystem-dev libboost-random-dev libgtest-dev libgmock-dev; do
      packages+=("$p:$arch")
    done
    ;;
  *)
    echo "usage: $0 [device|armhf|i386]" >&2
    exit 2
    ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Other builds on the machine may be installing too: wait for dpkg's lock.
apt_options=(-o DPkg::Lock::Timeout=600)

if { [ "$arch" = armhf ] || [ "$arch" = i386 ]; } && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "adding architecture $arch"
  $sudo dpkg --add-architecture "$arch"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
$sudo apt-get "${apt_options[@]}" update -qq
$sudo apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
