#!/usr/bin/env bash
# scripts/fetch-models.sh, run as a copy inside throw-away checkouts (it installs into models/ beside
# its own scripts/ folder): a failed run leaves models/ exactly as it found it, a good run installs
# all three models, and --help is no error.
#
#   fetch_models_test.sh SOURCE_DIR SHARED_DIR
set -euo pipefail

src=$1
shared=$2
for name in yunet.onnx auraface.onnx minifasnet_v2.onnx; do
  [ -f "$shared/models/$name" ] || { echo "FAIL: missing $shared/models/$name (the tests read ../shared)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Stand-ins for a machine whose download sources cannot be reached.
offline=$tmp/offline-bin
mkdir -p "$offline"
printf '#!/bin/sh\necho "curl: (6) Could not resolve host" >&2\nexit 6\n' >"$offline/curl"
printf '#!/bin/sh\necho "npm error code EAI_AGAIN" >&2\nexit 1\n' >"$offline/npm"
chmod +x "$offline/curl" "$offline/npm"

# Local sources for --from.
mkdir -p "$tmp/from-empty" "$tmp/from-altered" "$tmp/from-yunet-only"
cp "$shared/models/"*.onnx "$tmp/from-altered/"
printf 'not a model' >"$tmp/from-altered/auraface.onnx"
cp "$shared/models/yunet.onnx" "$tmp/from-yunet-only/"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What models/ holds: "absent", "empty", or its entries (hidden ones included) in byte order.
models_state() {
  if [ -d "$1/models" ]; then
    local entries
    entries=$(cd "$1/models" && LC_ALL=C ls -A | tr '\n' ' ' | sed 's/ $//')
    echo "${entries:-empty}"
  elif [ -e "$1/models" ]; then
    echo "not a folder"
  else
    echo absent
  fi
}

# name | models/ before | how the script is run | status | models/ after
cases='
unreachable-source    | absent | offline                      | 1 | absent
empty-folder          | absent | --from from-empty            | 1 | absent
altered-model         | absent | --from from-altered          | 1 | absent
one-of-three          | absent | --from from-yunet-only       | 1 | absent
kept-when-found       | yunet  | offline                      | 1 | yunet.onnx
kept-when-found-empty | empty  | --from from-empty            | 1 | empty
help                  | absent | --help                       | 0 | absent
unknown-argument      | absent | --frm x                      | 2 | absent
installs-all          | absent | --from SHARED                | 0 | auraface.onnx minifasnet_v2.onnx yunet.onnx
completes-a-partial   | yunet  | --from SHARED                | 0 | auraface.onnx minifasnet_v2.onnx yunet.onnx
'
while IFS='|' read -r name before how want_status want_after; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  before=$(echo $before)
  want_status=$(echo $want_status)
  want_after=$(echo $want_after)
  checkout=$tmp/$name
  mkdir -p "$checkout/scripts"
  cp "$src/scripts/fetch-models.sh" "$checkout/scripts/"
  case $before in
    yunet) mkdir "$checkout/models" && cp "$shared/models/yunet.onnx" "$checkout/models/" ;;
    empty) mkdir "$checkout/models" ;;
  esac
  env_path=$PATH
  args=()
  for word in $how; do
    case $word in
      offline) env_path=$offline:$PATH ;;
      SHARED) args+=("$shared/models") ;;
      from-*) args+=("$tmp/$word") ;;
      *) args+=("$word") ;;
    esac
  done
  status=0
  (cd "$tmp" && PATH=$env_path bash "$checkout/scripts/fetch-models.sh" "${args[@]}") \
    >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
  after=$(models_state "$checkout")
  [ "$status" = "$want_status" ] || fail "$name: status $status, expected $want_status; stderr: $(cat "$tmp/$name.err")"
  [ "$after" = "$want_after" ] || fail "$name: models/ holds '$after', expected '$want_after'"
  if [ "$want_status" = 0 ] && [ "$want_after" != absent ]; then
    (cd "$checkout/models" && sha256sum --quiet -c - <<SUMS) || fail "$name: installed models differ from ../shared/models"
$(cd "$shared/models" && sha256sum yunet.onnx auraface.onnx minifasnet_v2.onnx)
SUMS
  fi
done <<<"$cases"

# --help prints its text on standard output; a second good run finds everything in place.
grep -q 'scripts/fetch-models.sh --from DIR' "$tmp/help.out" || fail "help: no usage on standard output"
status=0
bash "$tmp/installs-all/scripts/fetch-models.sh" --from "$tmp/from-empty" 2>"$tmp/rerun.err" || status=$?
[ "$status" = 0 ] || fail "rerun: status $status"
[ "$(grep -c 'is already installed' "$tmp/rerun.err")" = 3 ] || fail "rerun: $(cat "$tmp/rerun.err")"

[ "$failures" -eq 0 ] || exit 1
echo "fetch-models.sh: all cases pass"
