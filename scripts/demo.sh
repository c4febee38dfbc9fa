#!/usr/bin/env bash
# The whole tool in one command, on a fresh Debian 12 machine:
#   install the dependencies, build (Release, build/release), install the models, enrol every person
#   of a photo folder into a demo gallery, and run `identify` on a video, printing its JSON events.
#
#   bash scripts/demo.sh [--photos DIR] [--video PATH] [--gallery FILE] [--no-install]
#
#   --photos DIR    one sub-folder per person, named after the person, holding photos of that person
#                   (default: ../shared/faces beside the checkout; env KORVO_DEMO_PHOTOS)
#   --video PATH    video file or camera device (default: ../shared/faces/video/short_hamilton_clip.mp4
#                   when present, else /dev/video0; env KORVO_DEMO_VIDEO)
#   --gallery FILE  the demo gallery, made anew on every run (default: demo/gallery.json)
#   --no-install    skip the dependency installer (the machine is already set up)
#
# Sub-folders that hold no person (multi, noface, liveness, video, aligned) are passed over.
# A camera runs until Ctrl-C; the summary is printed all the same.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
shared=$(cd "$root/.." && pwd)/shared
photos=${KORVO_DEMO_PHOTOS:-$shared/faces}
video=${KORVO_DEMO_VIDEO:-}
gallery=$root/demo/gallery.json
install=1

while [ $# -gt 0 ]; do
  case "$1" in
    --photos) photos=$2; shift 2 ;;
    --video) video=$2; shift 2 ;;
    --gallery) gallery=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -z "$video" ]; then
  if [ -f "$shared/faces/video/short_hamilton_clip.mp4" ]; then
    video=$shared/faces/video/short_hamilton_clip.mp4
  else
    video=/dev/video0
  fi
fi

step() { printf '\n==> %s\n' "$*" >&2; }

cd "$root"

if [ "$install" -eq 1 ]; then
  step "installing dependencies (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
fi

step "building korvo-face (Release, build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF \
  >&2
cmake --build build/release --target korvo-face -j "$(nproc)" >&2
korvo=$root/build/release/korvo-face

step "installing the models"
if [ -d "$shared/models" ]; then
  bash scripts/fetch-models.sh --from "$shared/models" >&2
else
  bash scripts/fetch-models.sh >&2
fi
# The tool finds ./models in the checkout by itself; naming it keeps the demo independent of the
# working directory.
models=$root/models

step "enrolling the people of $photos into $gallery"
[ -d "$photos" ] || { echo "demo: no photo folder at $photos (use --photos DIR)" >&2; exit 1; }
mkdir -p "$(dirname "$gallery")"
rm -f "$gallery"
enrolled=0
for person in "$photos"/*/; do
  name=$(basename "$person")
  case "$name" in multi|noface|liveness|video|aligned) continue ;; esac
  args=()
  for photo in "$person"*; do
    case "${photo,,}" in *.jpg|*.jpeg|*.png) args+=(--image "$photo") ;; esac
  done
  [ ${#args[@]} -gt 0 ] || continue
  echo "  $name: $(( ${#args[@]} / 2 )) photo(s)" >&2
  status=0
  "$korvo" --models "$models" --gallery "$gallery" enroll --user "$name" "${args[@]}" || status=$?
  if [ "$status" -eq 0 ]; then
    enrolled=$((enrolled + 1))
  else
    echo "  $name: not enrolled (status $status)" >&2
  fi
done
"$korvo" --gallery "$gallery" list >&2

# Keep the picture's proportions at 640 pixels wide for a video file; a camera gets 640x480.
width=640
height=480
if [ -f "$video" ] && command -v ffprobe >/dev/null 2>&1; then
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "$video" || true)
  if [[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -gt 0 ]; then
    height=$(( (640 * BASH_REMATCH[2] / BASH_REMATCH[1] + 1) / 2 * 2 ))
  fi
fi

step "identifying faces in $video (${width}x${height}); JSON events follow"
events=$(mktemp)
trap 'rm -f "$events"' EXIT
# Every analysed frame goes to the event file for the summary; only the identifications are shown.
# Ctrl-C ends a camera run; the summary still follows.
trap ':' INT
set +e
"$korvo" --models "$models" --gallery "$gallery" identify --verbose --source "$video" \
  --width "$width" --height "$height" | tee "$events" | grep --line-buffered '"event":"identified"'
set -e
trap - INT

frames=$(grep -c '"event":"frame"' "$events" || true)
faces=$(grep '"event":"frame"' "$events" | grep -vc '"main":null' || true)
usable=$(grep -c '"event":"frame".*"embedded":true' "$events" || true)
identified=$(grep -c '"event":"identified"' "$events" || true)
step "summary"
echo "users enrolled:   $enrolled"
echo "frames analysed:  $frames ($faces with a face, $usable of them good enough to match)"
echo "identifications:  $identified"
if [ "$identified" -gt 0 ]; then
  grep '"event":"identified"' "$events" | sed 's/.*"user_id":"\([^"]*\)".*/\1/' | sort | uniq -c |
    while read -r count user; do echo "  $user: $count"; done
fi
