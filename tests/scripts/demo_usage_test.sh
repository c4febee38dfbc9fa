#!/usr/bin/env bash
# The demo's command-line mistakes: status 2 and one line naming the mistake, before anything is
# installed or built. The demo runs from a copy in an empty scratch checkout with no ../shared
# beside it, so that even a demo that went past its arguments would stop at the missing photo
# folder instead of installing.
#
#   demo_usage_test.sh SOURCE_DIR
set -euo pipefail

src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/checkout/scripts"
cp "$src/scripts/demo.sh" "$tmp/checkout/scripts/"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

expect_usage_error() {  # message args...
  local want=$1
  shift
  local status=0
  env -u KORVO_DEMO_PHOTOS -u KORVO_DEMO_VIDEO bash "$tmp/checkout/scripts/demo.sh" "$@" \
    >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  [ "$status" -eq 2 ] || fail "demo.sh $*: status $status, expected 2"
  [ "$(cat "$tmp/err")" = "$want" ] || fail "demo.sh $*: said '$(cat "$tmp/err")', expected '$want'"
  [ ! -s "$tmp/out" ] || fail "demo.sh $*: printed '$(cat "$tmp/out")'"
}

usage='usage: bash scripts/demo.sh [--photos DIR] [--video PATH] [--work DIR] [--no-install]'
expect_usage_error "demo: --photos needs a value
$usage" --photos
expect_usage_error "demo: --video needs a value
$usage" --video
expect_usage_error "demo: --work needs a value
$usage" --no-install --work
expect_usage_error "demo: unknown argument --photo (see --help)" --photo faces

made=$(ls -A "$tmp/checkout")
[ "$made" = scripts ] || fail "the demo left in its checkout: $(echo "$made" | tr '\n' ' ')"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "demo usage errors: status 2 and their message, nothing made"
