#!/usr/bin/env bash
# The tool's main job in one command, on a fresh Debian 12 machine with ../shared (models/ and
# faces/) beside the checkout: installs the dependencies, builds korvo-face (Release,
# build/release/korvo-face), installs the models into models/, and then shows:
#   1. enrolment of the people of a photo folder, one photo per person held back;
#   2. recognition: `identify` on a short clip of the held-back photos and of a person who is left
#      out of the gallery (scripts/demo-recognition.sh);
#   3. `compare` of a same-person pair and a different-person pair;
#   4. `identify` on a real video: its JSON events and a summary with the best score of each
#      enrolled user against the threshold.
#
#   bash scripts/demo.sh [--photos DIR] [--video PATH] [--work DIR] [--no-install]
#
#   --photos DIR    one sub-folder per person, named after the person, holding photos of that person
#                   (default: ../shared/faces beside the checkout; env KORVO_DEMO_PHOTOS)
#   --video PATH    video file or camera device (default: ../shared/faces/video/short_hamilton_clip.mp4
#                   when present, else /dev/video0; env KORVO_DEMO_VIDEO)
#   --work DIR      where the demo's gallery.json (made anew on every run), clip.mp4, the tool's
#                   log and the set-up's log (setup.log) go (default: demo/ in the checkout)
#   --no-install    skip the dependency installer (the machine is already set up)
#
# Relative paths are taken from the folder the demo is called from. The photo folder and the video
# are checked before anything is installed or built. Sub-folders that hold no person (multi,
# noface, liveness, video, aligned) are passed over. A camera runs until Ctrl-C; the summary is
# printed all the same.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
shared=$(cd "$root/.." && pwd)/shared
photos=${KORVO_DEMO_PHOTOS:-$shared/faces}
video=${KORVO_DEMO_VIDEO:-}
work=$root/demo
install=1
threshold=0.4

# Under set -u a missing value would end the script on $2 with bash's own message and status 1.
needs_value() {
  [ "$1" -ge 2 ] && return
  echo "demo: $2 needs a value" >&2
  sed -n 's/^#   \(bash scripts\/demo\.sh .*\)/usage: \1/p' "$0" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --photos) needs_value $# "$1"; photos=$2; shift 2 ;;
    --video) needs_value $# "$1"; video=$2; shift 2 ;;
    --work) needs_value $# "$1"; work=$2; shift 2 ;;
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
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
photos=$(absolute "$photos")
video=$(absolute "$video")
work=$(absolute "$work")

[ -d "$photos" ] || { echo "demo: no photo folder at $photos (use --photos DIR)" >&2; exit 1; }
camera=0
case "$video" in /dev/video*) camera=1 ;; esac
if [ "$camera" -eq 1 ]; then
  [ -c "$video" ] || { echo "demo: no camera at $video (use --video PATH for a video file)" >&2; exit 1; }
else
  [ -f "$video" ] || { echo "demo: no video file at $video (use --video PATH)" >&2; exit 1; }
fi

step() { printf '\n==> %s\n' "$*" >&2; }
# A path inside the checkout as the checkout-relative path that the closing commands use.
from_root() { case "$1" in "$root"/*) printf '%s' "${1#"$root"/}" ;; *) printf '%s' "$1" ;; esac; }

cd "$root"

# The package manager's and the build's output go to a log, so that the first screen shows the
# steps; a failed step shows the log's last lines and where the rest is.
mkdir -p "$work"
setup_log=$work/setup.log
: >"$setup_log"
logged() {  # what command...
  local what=$1
  shift
  "$@" >>"$setup_log" 2>&1 && return 0
  local status=$?
  printf 'demo: %s failed (status %s); the last lines of %s:\n' "$what" "$status" "$setup_log" >&2
  tail -n 20 "$setup_log" | sed 's/^/    /' >&2
  exit 1
}

if [ "$install" -eq 1 ]; then
  step "installing dependencies (scripts/install-deps.sh; its output goes to $(from_root "$setup_log"))"
  bash scripts/install-deps.sh --log "$setup_log" || exit 1
fi

step "building korvo-face (Release, build/release)"
logged "configuring the build" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF
logged "building korvo-face" cmake --build build/release --target korvo-face -j "$(nproc)"
korvo=$root/build/release/korvo-face

step "installing the models into models/"
if [ -d "$shared/models" ]; then
  bash scripts/fetch-models.sh --from "$shared/models" >&2
else
  bash scripts/fetch-models.sh >&2
fi
# The tool finds ./models by itself when it runs from the checkout; naming it keeps the demo
# independent of the working directory.
models=$root/models

bash scripts/demo-recognition.sh --korvo "$korvo" --models "$models" --photos "$photos" --work "$work"
gallery=$work/gallery.json
log=$work/korvo-face.log

# identify scales every picture to exactly --width x --height, so a video file is read at its own
# size; a camera gets 640x480.
width=640
height=480
if [ "$camera" -eq 0 ]; then
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "$video" || true)
  if [[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]]; then
    width=${BASH_REMATCH[1]}
    height=${BASH_REMATCH[2]}
  else
    echo "demo: ffprobe cannot tell the size of $video; reading it at 640x480" >&2
  fi
fi

echo
echo "== 4. A real video: identify on $video (${width}x${height})"
echo "  The gallery knows: $(NO_COLOR=1 "$korvo" --gallery "$gallery" list | cut -f1 | tr '\n' ' ')"
echo "  Its \"identified\" lines:"
events=$work/video-events.jsonl
# Every analysed frame goes to the event file for the summary; only the identifications are shown.
# Ctrl-C ends a camera run; the summary still follows.
trap ':' INT
set +e
NO_COLOR=1 "$korvo" --models "$models" --gallery "$gallery" identify --verbose --source "$video" \
  --width "$width" --height "$height" --threshold "$threshold" 2>>"$log" |
  tee "$events" | grep --line-buffered '"event":"identified"'
status=${PIPESTATUS[0]}
set -e
trap - INT
[ "$status" -eq 0 ] || [ "$camera" -eq 1 ] || { echo "demo: identify ended with status $status (see $log)" >&2; exit 1; }

frames=$(grep -c '"event":"frame"' "$events" || true)
faces=$(grep '"event":"frame"' "$events" | grep -vc '"main":null' || true)
usable=$(grep -c '"event":"frame".*"embedded":true' "$events" || true)
identified=$(grep -c '"event":"identified"' "$events" || true)
[ "$identified" -gt 0 ] || echo "  (none)"
echo "  frames analysed:  $frames ($faces with a face, $usable of them good enough to match)"
echo "  identifications:  $identified"
if [ "$frames" -eq 0 ]; then
  echo "  ffmpeg delivered no frame: its own message, if any, is above or in $log"
fi
if [ "$identified" -gt 0 ]; then
  grep '"event":"identified"' "$events" | sed 's/.*"user_id":"\([^"]*\)".*/\1/' | sort | uniq -c |
    while read -r count user; do printf '    %-20s %s time(s)\n' "$user" "$count"; done
fi
if [ "$usable" -gt 0 ]; then
  # Per enrolled user, the best score of the frames in which that user was the closest match.
  echo "  best score of each enrolled user (threshold $threshold):"
  sed -n 's/^{"best":{"score":\([-0-9.e+]*\),"user_id":"\([^"]*\)"}.*/\2 \1/p' "$events" >"$work/video-best.txt"
  reached=$(awk -v t="$threshold" '$2 >= t' "$work/video-best.txt" | wc -l)
  while IFS= read -r user; do
    score=$(awk -v u="$user" '$1 == u && (best == "" || $2 > best) { best = $2 } END { print best }' "$work/video-best.txt")
    if [ -z "$score" ]; then
      printf '    %-20s never the closest match\n' "$user"
    elif awk -v a="$score" -v b="$threshold" 'BEGIN { exit !(a >= b) }'; then
      printf '    %-20s %.3f  at or above the threshold\n' "$user" "$score"
    else
      printf '    %-20s %.3f  below the threshold\n' "$user" "$score"
    fi
  done < <(NO_COLOR=1 "$korvo" --gallery "$gallery" list | cut -f1)
  rm -f "$work/video-best.txt"
  if [ "$identified" -eq 0 ] && [ "$reached" -eq 0 ]; then
    echo "  Nobody was identified: no frame came up to the threshold $threshold for anyone in the gallery."
    echo "  As far as the tool can tell, none of the enrolled people appears in this video."
  elif [ "$identified" -eq 0 ]; then
    echo "  Nobody was identified: $reached single frame(s) came up to the threshold $threshold, but identify"
    echo "  names someone only when 3 frames in a row match the same user, which keeps one-frame look-alikes"
    echo "  out. As far as the tool can tell, none of the enrolled people appears in this video."
  fi
fi

step "done"
echo
echo "korvo-face is built: $korvo"
echo "It finds its models in $models when it runs from $root. Try next, from there:"
echo "  build/release/korvo-face --gallery $(from_root "$gallery") enroll --user me --source /dev/video0"
echo "  build/release/korvo-face --gallery $(from_root "$gallery") identify --source /dev/video0 --verbose"
