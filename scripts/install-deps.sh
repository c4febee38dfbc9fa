#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a Debian 12 machine.
# Idempotent: a rerun on a machine that is already set up only checks and returns.
#
#   scripts/install-deps.sh            Debian packages + ONNX Runtime into .deps/onnxruntime
#   scripts/install-deps.sh --log FILE the same, with the package manager's output appended to FILE
#                                      instead of the terminal: one line per step, and the log's last
#                                      lines with its path when a step fails
#
# ONNX Runtime is not packaged for Debian 12: the library comes from the npm package onnxruntime-node
# (the official self-contained CPU build), the headers from Debian 13's libonnxruntime-dev of the same
# version. Both are checked and land in a git-ignored prefix.
set -euo pipefail

ORT_VERSION=1.21.0
ORT_LIB_SHA256=05bfddeefc536a44478c20226218dae8853995518bb2a994b4fa15a996f5f412
ORT_DEB_VERSION=1.21.0+dfsg-1

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${KORVO_DEPS_PREFIX:-$root/.deps/onnxruntime}

log=
while [ $# -gt 0 ]; do
  case $1 in
    --log)
      [ $# -ge 2 ] || { echo "install-deps: --log needs a file" >&2; exit 2; }
      log=$2
      shift 2
      ;;
    *) echo "install-deps: unknown argument: $1" >&2; exit 2 ;;
  esac
done

# With --log, everything the commands print goes to the log; the step lines (descriptor 3) reach
# the terminal and the log both.
exec 3>&2
if [ -n "$log" ]; then
  mkdir -p "$(dirname "$log")"
  exec >>"$log" 2>&1
fi
say() {
  printf '==> %s\n' "$*" >&3
  [ -z "$log" ] || printf '==> %s\n' "$*"
}
die() { printf 'install-deps: %s\n' "$*" >&2; exit 1; }

work=
finish() {
  local status=$?
  [ -z "$work" ] || rm -rf "$work"
  if [ "$status" -ne 0 ] && [ -n "$log" ]; then
    {
      printf 'install-deps: failed (status %s); the last lines of %s:\n' "$status" "$log"
      tail -n 20 "$log" | sed 's/^/    /'
    } >&3
  fi
}
trap finish EXIT

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libcli11-dev libspdlog-dev libfmt-dev libpng-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg python3 python3-onnx python3-numpy
  clang libclang-rt-14-dev
)

missing=()
# npm only fetches the ONNX Runtime tarball; a machine with its own Node.js keeps it.
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -q
  sudo_if_needed apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

stamp="$prefix/.installed-$ORT_VERSION"
if [ -f "$stamp" ] && [ -f "$prefix/lib/libonnxruntime.so.1" ] && [ -f "$prefix/include/onnxruntime_c_api.h" ]; then
  exit 0
fi

say "installing ONNX Runtime $ORT_VERSION into $prefix"
work=$(mktemp -d)
mkdir -p "$prefix/lib" "$prefix/include"

# Library: fetch the tarball only (no npm install, so no install scripts run) and take the one file.
( cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null )
tar -xzf "$work/onnxruntime-node-$ORT_VERSION.tgz" -C "$work" package/bin/napi-v3/linux/x64/libonnxruntime.so.1
lib="$work/package/bin/napi-v3/linux/x64/libonnxruntime.so.1"
echo "$ORT_LIB_SHA256  $lib" | sha256sum -c --quiet - || die "checksum mismatch for libonnxruntime.so.1"

# Headers: Debian 13's package, downloaded through a private apt configuration so that the
# machine's own sources stay untouched. The archive address is read from this machine's apt.
uri=$(apt-get indextargets --no-release-info --format '$(REPO_URI)' 'Identifier: Packages' 2>/dev/null |
      grep -v security | head -n 1)
[ -n "$uri" ] || die "cannot find the Debian archive address in this machine's apt sources"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
cat > "$work/apt/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main
SRC
aptopts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
         -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
         -o APT::Sandbox::User=root)
apt-get "${aptopts[@]}" update -q >/dev/null
( cd "$work" && apt-get "${aptopts[@]}" download "libonnxruntime-dev=$ORT_DEB_VERSION" >/dev/null )
dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/deb"
cp "$work"/deb/usr/include/onnxruntime/*.h "$prefix/include/"

install -m 0755 "$lib" "$prefix/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$prefix/lib/libonnxruntime.so"

# The C API is versioned: make sure this build serves the headers' version before we rely on it.
cat > "$work/check.c" <<'C'
#include <onnxruntime_c_api.h>
#include <stdio.h>
int main(void) {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (!api) { fprintf(stderr, "ONNX Runtime does not serve API version %d\n", ORT_API_VERSION); return 1; }
  return 0;
}
C
cc -I"$prefix/include" "$work/check.c" -L"$prefix/lib" -lonnxruntime -Wl,-rpath,"$prefix/lib" -o "$work/check"
"$work/check" || die "ONNX Runtime check failed"

touch "$stamp"
say "ONNX Runtime $ORT_VERSION ready"
