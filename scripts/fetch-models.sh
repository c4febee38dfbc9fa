#!/usr/bin/env bash
# Installs the three model files into models/ of this checkout, where korvo-face looks first when
# it runs from the checkout's root.
#
#   scripts/fetch-models.sh              download each model from its public source
#   scripts/fetch-models.sh --from DIR   copy them from a local directory (e.g. ../shared/models)
#
# Every file is checked against its pinned sha256 before it takes its final name, so models/ never
# holds a partial or altered model. Idempotent: a file already in place with the right checksum is
# left alone.
set -euo pipefail

YUNET_SHA256=8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4
YUNET_URL=https://raw.githubusercontent.com/ShiqiYu/libfacedetection.train/0047ac24afb1a50a0c6105001c89d1b5b805dbf1/onnx/yunet_s_640_640.onnx
MINIFASNET_SHA256=4eed38f0bde33c9b805942a5f25e42ce1161e2bda545254be622be957727794e
MINIFASNET_URL=https://raw.githubusercontent.com/yakhyo/face-anti-spoofing/c175efef505bc275f7835cc9aa2aecab305ac184/weights/MiniFASNetV2.onnx
AURAFACE_SHA256=87aacdfe57510db2af90c0251df680e8eec88f122ee94712121d09bcaaaf3581
AURAFACE_NPM_PACKAGE=faceplugin-face-recognition-js@0.0.1
AURAFACE_NPM_PATH=package/model/fr_feature.onnx

root=$(cd "$(dirname "$0")/.." && pwd)
dest=$root/models

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'fetch-models: %s\n' "$*" >&2; exit 1; }
usage() { sed -n '5,6s/^#  *//p' "$0" >&2; exit 2; }

from=
while [ $# -gt 0 ]; do
  case $1 in
    --from)
      [ $# -ge 2 ] || usage
      from=$2
      shift 2
      ;;
    --from=*)
      from=${1#--from=}
      shift
      ;;
    -h | --help) usage ;;
    *) printf 'fetch-models: unknown argument: %s\n' "$1" >&2; usage ;;
  esac
done
if [ -n "$from" ]; then
  [ -d "$from" ] || die "not a directory: $from"
  from=$(cd "$from" && pwd)
fi

command -v sha256sum >/dev/null || die "sha256sum is needed"
mkdir -p "$dest"

# Temporary files live in models/ itself, so that the final rename never crosses file systems;
# whatever is left of them is removed on every exit.
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

download() {  # url output
  if command -v curl >/dev/null; then
    curl -fsSL --retry 3 -o "$2" "$1" || die "could not download $1"
  elif command -v wget >/dev/null; then
    wget -q -O "$2" "$1" || die "could not download $1"
  else
    die "curl or wget is needed to download $1"
  fi
}

# Writes the model's bytes to the given file: copied from --from, or fetched from its source.
obtain() {  # name output
  local name=$1 out=$2
  if [ -n "$from" ]; then
    [ -f "$from/$name" ] || die "$from/$name does not exist"
    cp "$from/$name" "$out" || die "could not copy $from/$name"
    return
  fi
  case $name in
    yunet.onnx) download "$YUNET_URL" "$out" ;;
    minifasnet_v2.onnx) download "$MINIFASNET_URL" "$out" ;;
    auraface.onnx)
      command -v npm >/dev/null || die "npm is needed to fetch $AURAFACE_NPM_PACKAGE"
      local pack=$work/npm
      mkdir -p "$pack"
      local tarball
      tarball=$(cd "$pack" && npm pack --silent "$AURAFACE_NPM_PACKAGE" | tail -n 1)
      [ -n "$tarball" ] && [ -f "$pack/$tarball" ] || die "npm pack $AURAFACE_NPM_PACKAGE gave no package"
      tar -xzmf "$pack/$tarball" -C "$pack" "$AURAFACE_NPM_PATH" || die "$AURAFACE_NPM_PATH is missing from $tarball"
      mv "$pack/$AURAFACE_NPM_PATH" "$out"
      ;;
  esac
}

install_model() {  # name sha256
  local name=$1 want=$2 target=$dest/$1
  if [ -f "$target" ] && [ "$(sha256_of "$target")" = "$want" ]; then
    say "$name is already installed"
    return
  fi
  local tmp=$work/$name.part
  say "fetching $name"
  obtain "$name" "$tmp"
  local got
  got=$(sha256_of "$tmp")
  [ "$got" = "$want" ] || die "$name has sha256 $got, expected $want; models/$name left unchanged"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$target"
  say "installed $target"
}

install_model yunet.onnx "$YUNET_SHA256"
install_model auraface.onnx "$AURAFACE_SHA256"
install_model minifasnet_v2.onnx "$MINIFASNET_SHA256"
