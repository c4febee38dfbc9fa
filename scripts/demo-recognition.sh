#!/usr/bin/env bash
# The recognition part of the demo, on a built korvo-face and a folder of photos:
#   1. enrols the people of the folder, holding one photo back from everyone who has two or more
#      usable photos, and leaving one person out of the gallery to play the stranger;
#   2. makes a short clip with ffmpeg from the held-back photos of up to three enrolled people and
#      a photo of the stranger, and runs `identify` on it;
#   3. runs `compare` on a same-person pair and on a different-person pair.
#
#   bash scripts/demo-recognition.sh --korvo BIN --photos DIR --work DIR [--models DIR]
#
#   --korvo BIN    the korvo-face binary
#   --photos DIR   one sub-folder per person, named after the person, holding photos (.jpg, .jpeg,
#                  .png) of that person; multi, noface, liveness, video and aligned are passed over
#   --work DIR     where gallery.json (made anew), clip.mp4 and korvo-face.log (the tool's own
#                  messages) go
#   --models DIR   the models folder, handed to the tool as --models (default: the tool's lookup)
#
# A photo is usable when `inspect` finds a face in it that passes the quality and liveness checks.
# The photo held back is a person's last usable photo in name order. The stranger is the last
# person, in name order, with exactly one usable photo (who could not be enrolled and tested both),
# or else the last person with a usable photo. Standard output tells what happens in plain words and
# carries the "identified" lines of `identify` as they come.
set -euo pipefail
export LC_ALL=C

# identify's and enroll's default match threshold, given explicitly so that the text agrees.
threshold=0.4
still_secs=2
gap_secs=1
clip_fps=10
clip_height=720

korvo=
photos=
work=
models=()
while [ $# -gt 0 ]; do
  case "$1" in
    --korvo) korvo=$2; shift 2 ;;
    --photos) photos=${2%/}; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --models) models=(--models "$2"); shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "demo-recognition: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
die() { echo "demo-recognition: $*" >&2; exit 1; }
[ -n "$korvo" ] && [ -n "$photos" ] && [ -n "$work" ] || die "--korvo, --photos and --work are needed (see --help)"
[ -x "$korvo" ] || die "no korvo-face binary at $korvo"
[ -d "$photos" ] || die "no photo folder at $photos"
command -v ffmpeg >/dev/null || die "ffmpeg is needed to make the clip"

mkdir -p "$work"
gallery=$work/gallery.json
clip=$work/clip.mp4
log=$work/korvo-face.log
rm -f "$gallery"
: >"$log"
tool() { NO_COLOR=1 "$korvo" "${models[@]}" --gallery "$gallery" "$@" 2>>"$log"; }
# The tool's last message, for a line that says why a step failed.
last_message() { tail -n 1 "$log" | sed 's/^[0-9T:.Z-]*  *[A-Z]* korvo_face: //'; }
field() {  # key json-line: a number or string value of a key of the tool's compact JSON
  sed -n "s/.*\"$1\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" <<<"$2"
}
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }
show() { printf '  %-40s %s\n' "$1" "$2"; }

# Why a photo is of no use, in plain words, from its inspect line.
refusal() {
  local line=$1
  case $line in
    *'"main":null'*) echo "refused: no face found" ;;
    *'"reject":"out_of_frame"'*) echo "refused: the face touches the edge of the picture" ;;
    *'"reject":"too_far"'*)
      printf 'refused: the face is too small (eyes %.0f pixels apart, 36 needed)\n' "$(field eye_distance "$line")" ;;
    *'"reject":"not_frontal"'*)
      printf 'refused: the face is turned to the side (yaw %.2f, at most 0.25 either way)\n' "$(field yaw "$line")" ;;
    *'"reject":"blurry"'*)
      printf 'refused: the face is blurred (sharpness %.0f, 60 needed)\n' "$(field sharpness "$line")" ;;
    *'"reject":"spoof"'*)
      printf 'refused: the liveness check takes it for a photo of a photo or of a screen (live %.2f, 0.80 needed)\n' \
        "$(field liveness "$line")" ;;
    *) echo "refused: $(field reject "$line")" ;;
  esac
}

echo
echo "== 1. Enrolment: the people of $photos, one photo per person held back to test recognition"

# First pass: which photos of each person are usable, and how large they are.
people=()
declare -A files_of=() usable=() usable_count=() sizes=() refused=()
for dir in "$photos"/*/; do
  person=$(basename "$dir")
  case "$person" in multi|noface|liveness|video|aligned) continue ;; esac
  files=()
  for photo in "$dir"*; do
    [ -f "$photo" ] || continue
    case "${photo,,}" in *.jpg|*.jpeg|*.png) files+=("$photo") ;; esac
  done
  [ ${#files[@]} -gt 0 ] || continue
  if ! tool inspect "${files[@]}" >"$work/inspect.jsonl"; then
    show "$person/" "skipped: $(last_message)"
    continue
  fi
  people+=("$person")
  files_of[$person]=$(printf '%s\n' "${files[@]}")
  usable_count[$person]=0
  i=0
  while IFS= read -r line; do
    photo=${files[i]}
    i=$((i + 1))
    sizes[$photo]=$(sed -n 's/.*"size":\[\([0-9]*\),\([0-9]*\)\].*/\1 \2/p' <<<"$line")
    if [[ $line == *'"embedded":true'* ]]; then
      usable[$person]+="$photo"$'\n'
      usable_count[$person]=$((usable_count[$person] + 1))
    else
      refused[$photo]=$(refusal "$line")
    fi
  done <"$work/inspect.jsonl"
done
rm -f "$work/inspect.jsonl"

# The stranger, when there are two people or more with a usable photo.
stranger=
last_usable=
with_usable=0
for person in "${people[@]}"; do
  [ "${usable_count[$person]}" -gt 0 ] || continue
  with_usable=$((with_usable + 1))
  last_usable=$person
  [ "${usable_count[$person]}" -ne 1 ] || stranger=$person
done
[ -n "$stranger" ] || stranger=$last_usable
[ "$with_usable" -ge 2 ] || stranger=

# Second pass: enrol everyone but the stranger from their usable photos but the one held back,
# and say what became of each photo.
enrolled=()
declare -A held_back=() first_enrolled=()
for person in "${people[@]}"; do
  mapfile -t mine < <(printf '%s' "${usable[$person]:-}")
  mapfile -t all < <(printf '%s\n' "${files_of[$person]}")
  status=0
  if [ "$person" != "$stranger" ] && [ ${#mine[@]} -gt 0 ]; then
    enrol=("${mine[@]}")
    if [ ${#mine[@]} -ge 2 ]; then
      held_back[$person]=${mine[-1]}
      unset 'enrol[-1]'
    fi
    args=()
    for photo in "${enrol[@]}"; do args+=(--image "$photo"); done
    tool enroll --user "$person" --threshold "$threshold" "${args[@]}" || status=$?
    if [ "$status" -eq 0 ]; then
      enrolled+=("$person")
      first_enrolled[$person]=${enrol[0]}
    else
      unset 'held_back[$person]'
    fi
  fi
  for photo in "${all[@]}"; do
    if [ -n "${refused[$photo]:-}" ]; then
      what=${refused[$photo]}
    elif [ "$person" = "$stranger" ]; then
      what="left out of the gallery: $person plays the stranger in the clip"
    elif [ "$status" -ne 0 ]; then
      what="not enrolled: $(last_message)"
    elif [ "$photo" = "${held_back[$person]:-}" ]; then
      what="held back: the gallery never sees this photo"
    else
      what="enrolled"
    fi
    show "$person/$(basename "$photo")" "$what"
  done
done
if [ ${#enrolled[@]} -eq 0 ]; then
  echo "  nobody could be enrolled; the tool's messages are in $log"
  exit 1
fi
echo "  the gallery $gallery now holds (korvo-face list):"
tool list | while IFS=$'\t' read -r user templates _; do show "$user" "${templates% templates} template(s)"; done

# The clip: up to three enrolled people with a held-back photo, then the stranger.
cast=()
for person in "${enrolled[@]}"; do
  [ ${#cast[@]} -lt 3 ] && [ -n "${held_back[$person]:-}" ] && cast+=("$person")
done
if [ ${#cast[@]} -eq 0 ]; then
  echo
  echo "== 2. Recognition: no clip, since nobody has a second usable photo to hold back"
  exit 0
fi
stills=()
for person in "${cast[@]}"; do stills+=("${held_back[$person]}"); done
[ -z "$stranger" ] || stills+=("$(printf '%s' "${usable[$stranger]}" | head -n 1)")

# Every still keeps its proportions, scaled to the clip's height and centred between black bars.
# Shown at its own size inside a larger black frame, a small photo looks to the liveness model like
# a photo held up in front of the camera, and is refused.
width=2
for photo in "${stills[@]}"; do
  read -r w h <<<"${sizes[$photo]}"
  scaled=$(( (w * clip_height + h - 1) / h ))
  scaled=$(( (scaled + 1) / 2 * 2 ))
  [ "$scaled" -le "$width" ] || width=$scaled
done
inputs=()
graph=
parts=
n=0
for photo in "${stills[@]}"; do
  if [ "$n" -gt 0 ]; then
    graph+="color=c=black:s=${width}x${clip_height}:r=${clip_fps}:d=${gap_secs},format=yuv420p[g$n];"
    parts+="[g$n]"
  fi
  # -noautorotate: the clip shows the stored pixels, as the tool sees the photo.
  inputs+=(-noautorotate -framerate "$clip_fps" -loop 1 -t "$still_secs" -i "$photo")
  graph+="[$n:v]scale=${width}:${clip_height}:force_original_aspect_ratio=decrease,"
  graph+="pad=${width}:${clip_height}:(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p[s$n];"
  parts+="[s$n]"
  n=$((n + 1))
done
segments=$(( 2 * n - 1 ))
ffmpeg -y -hide_banner -loglevel error "${inputs[@]}" -filter_complex "$graph${parts}concat=n=$segments:v=1:a=0[clip]" \
  -map '[clip]' -c:v libx264 -preset veryfast -crf 18 -tune stillimage "$clip"
seconds=$(( n * still_secs + (n - 1) * gap_secs ))

echo
names=$(printf '%s, ' "${cast[@]}")
echo "== 2. Recognition: identify on a clip of photos that the gallery has never seen"
echo "  $clip (${seconds} s, ${width}x${clip_height}): ${#stills[@]} photo(s), $still_secs s each with $gap_secs s of black between them:"
echo "  the held-back photos of ${names%, }${stranger:+, then a photo of the stranger $stranger}."
echo "  identify names a person once 3 frames in a row match them with a score of at least $threshold"
echo "  (--cooldown-secs 0 gives each photo its own report). Its \"identified\" lines:"
events=$work/clip-events.jsonl
set +e
tool identify --verbose --source "$clip" --width "$width" --height "$clip_height" --threshold "$threshold" \
  --cooldown-secs 0 | tee "$events" | grep --line-buffered '"event":"identified"'
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || die "identify ended with status $status: $(last_message)"

# The black gaps split the frames into one run per still: per run, the best match seen and who was
# identified in it.
mapfile -t runs < <(awk '
  /"event":"frame"/ {
    if ($0 ~ /"main":null/) { inside = 0; next }
    if (!inside) { inside = 1; n++; best[n] = ""; score[n] = -2; named[n] = "" }
    if (match($0, /^\{"best":\{"score":[-0-9.e+]+,"user_id":"[^"]*"/)) {
      split(substr($0, 1, RLENGTH), f, /[:,"]+/)
      if (f[5] + 0 > score[n]) { score[n] = f[5] + 0; best[n] = f[7] }
    }
  }
  /"event":"identified"/ && n > 0 {
    match($0, /"user_id":"[^"]*"/); user = substr($0, RSTART + 11, RLENGTH - 12)
    match($0, /"score":[-0-9.e+]+/); named[n] = named[n] user "=" substr($0, RSTART + 8, RLENGTH - 8) " "
  }
  END { for (i = 1; i <= n; i++) printf "%s|%s|%s\n", best[i], score[i], named[i] }' "$events")
echo "  what that means:"
# "ann=0.61 bob=0.43" as "ann (score 0.61), bob (score 0.43)".
as_names() {
  local entry out=
  for entry in $1; do out+="${entry%%=*} (score $(printf '%.2f' "${entry#*=}")), "; done
  printf '%s' "${out%, }"
}
roles=("${cast[@]}")
[ -z "$stranger" ] || roles+=("$stranger")
if [ ${#runs[@]} -ne ${#roles[@]} ]; then
  echo "  the frames with a face fell into ${#runs[@]} runs for ${#roles[@]} photos, so they cannot be told apart"
  roles=()
fi
for i in "${!roles[@]}"; do
  person=${roles[i]}
  IFS='|' read -r best score named <<<"${runs[i]}"
  named=${named% }
  closest="best score $(printf '%.2f' "$score") for $best"
  [ -n "$best" ] || closest="no frame good enough to match"
  if [ "$person" = "$stranger" ]; then
    if [ -z "$named" ]; then
      show "$person" "not identified ($closest): right, the gallery does not know this person"
    else
      show "$person" "taken for $(as_names "$named"): a false match"
    fi
  elif [ "$named" = "$person=${named#*=}" ] && [ -n "$named" ]; then
    show "$person" "identified (score $(printf '%.2f' "${named#*=}"))"
  elif [ -n "$named" ]; then
    show "$person" "taken for $(as_names "$named")"
  else
    show "$person" "NOT identified ($closest, below $threshold)"
  fi
done

# compare: the first held-back photo against an enrolled photo of the same person, and against
# the stranger (or the next held-back photo).
first=${cast[0]}
probe=${held_back[$first]}
other=
if [ -n "$stranger" ]; then
  other=$(printf '%s' "${usable[$stranger]}" | head -n 1)
elif [ ${#cast[@]} -ge 2 ]; then
  other=${held_back[${cast[1]}]}
fi
echo
echo "== 3. compare: the cosine similarity of the main faces of two photos; $threshold or more counts as a match"
for pair in "same person|${first_enrolled[$first]}" "different people|$other"; do
  label=${pair%%|*}
  photo=${pair#*|}
  [ -n "$photo" ] || continue
  score=$(tool compare "$probe" "$photo")
  [ -n "$score" ] || die "compare gave no score for $probe and $photo: $(last_message)"
  if above "$score" "$threshold"; then verdict="a match"; else verdict="no match"; fi
  printf '  %-16s %8s  %-8s  %s vs %s\n' "$label" "$score" "$verdict" \
    "${probe#"$photos"/}" "${photo#"$photos"/}"
done
