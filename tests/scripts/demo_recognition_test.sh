#!/usr/bin/env bash
# The recognition part of the demo on ../shared/faces: the people with two or more usable photos
# are enrolled with one photo held back, nicolas_cage (one photo) is left out as the stranger, and
# `identify` on the clip of the held-back photos and the stranger names each enrolled person once,
# in the clip's order, and nobody for the stranger.
#
#   demo_recognition_test.sh KORVO_FACE SOURCE_DIR SHARED_DIR MODELS_DIR
set -euo pipefail

korvo=$1
src=$2
shared=$3
models=$4
for need in "$shared/faces" "$models/yunet.onnx" "$models/auraface.onnx" "$models/minifasnet_v2.onnx"; do
  [ -e "$need" ] || { echo "FAIL: missing $need (the tests read ../shared beside the checkout)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

status=0
bash "$src/scripts/demo-recognition.sh" --korvo "$korvo" --models "$models" --photos "$shared/faces" \
  --work "$tmp/demo" >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] || fail "demo-recognition.sh ended with status $status: $(cat "$tmp/err")"

# john2.jpeg fails the liveness check, so kit_harington has one usable photo and nothing held back;
# obama keeps three of four photos.
gallery=$(NO_COLOR=1 "$korvo" --gallery "$tmp/demo/gallery.json" list | cut -f1,2 | tr '\t\n' ': ')
[ "$gallery" = "alex_lacamoire:1 templates biden:1 templates kit_harington:1 templates obama:3 templates " ] ||
  fail "gallery holds: $gallery"

# The black between the stills ends every streak and --cooldown-secs 0 lets each still be reported,
# so a stranger taken for someone would add a line.
identified=$(sed -n 's/^{"event":"identified",.*"user_id":"\([^"]*\)"}$/\1/p' "$tmp/out" | tr '\n' ' ')
[ "$identified" = "alex_lacamoire biden obama " ] || fail "identified: '$identified', expected alex_lacamoire biden obama"

if [ "$failures" -ne 0 ]; then
  echo "--- demo output" >&2
  cat "$tmp/out" >&2
  echo "--- the tool's messages" >&2
  cat "$tmp/demo/korvo-face.log" >&2 || true
  exit 1
fi
echo "demo recognition: alex_lacamoire, biden and obama identified; the stranger not"
