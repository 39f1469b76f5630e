#!/usr/bin/env bash
# The README's "Getting a picture" lines run as printed (HOST being 127.0.0.1) on a PC that
# scripts/install-deps set up: each player shows a moving picture on an X display of the test's
# own (Xvfb), VLC as an unprivileged user, and each ffmpeg line leaves a file of the stream's
# pictures. The lines are read from README.md itself. The sound-only lines of streamC.pcm are
# checked by http_streams_test.sh. First, the ports the program holds are those of the README's
# port table.
# gst-elements: rtspsrc rtph264depay avdec_h264 videoconvert autovideosink ximagesink rtmpsrc decodebin
source "$K7160_TESTLIB"

start_app || finish

# The ports the program holds at rest are those the README's port table names: each fixed port
# held, and no other but as many as it says the system picks (from the ephemeral range).
ports_match_readme() {
  ss -Htuanp | grep '"k7160"' | awk '($1 == "tcp" && $2 == "LISTEN") || ($1 == "udp" && $2 == "UNCONN") {
      n = split($5, a, ":"); print toupper($1), a[n] }' >"$TEST_DIR/held"
  /usr/bin/python3 - "$K7160_SRC/README.md" "$TEST_DIR/held" <<'PY'
import re, sys
words = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8}
fixed, picked = set(), {}
for row in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r"\| (TCP|UDP) ([^|]*)\|", row)
    if not m:
        continue
    proto, what = m.group(1), m.group(2)
    for a, b in re.findall(r"\b(\d+)(?:[–-](\d+))?\b(?! ports the system)", what):
        fixed.update((proto, p) for p in range(int(a), int(b or a) + 1))
    for n in re.findall(r"(\w+) ports? the system picks", what):
        picked[proto] = picked.get(proto, 0) + words.get(n, 0)
lo, hi = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
held = {(l.split()[0], int(l.split()[1])) for l in open(sys.argv[2]) if l.strip()}
missing = sorted(fixed - held)
others = sorted(held - fixed)
counted = {}
for proto, port in others:
    counted[proto] = counted.get(proto, 0) + 1
stray = [x for x in others if not lo <= x[1] <= hi]
ok = fixed and not missing and not stray and counted == picked
print("held:", " ".join("%s %d" % x for x in sorted(held)), "| named but not held:", missing,
      "| picked:", counted, "README says:", picked, "| neither:", stray)
sys.exit(0 if ok else 1)
PY
}
for _ in $(seq 1 20); do ports_match_readme >"$TEST_DIR/ports" && break; sleep 0.5; done
check "the ports held are the README's table: $(cat "$TEST_DIR/ports")" ports_match_readme

mapfile -t lines < <(awk '/^## /{ on = ($0 == "## Getting a picture") } on' "$K7160_SRC/README.md" |
  grep -E '^    (ffplay|ffmpeg|gst-launch-1.0|vlc) ' | grep -v 'streamC\.pcm' | sed 's/^ *//; s#HOST#127.0.0.1#g')
for player in ffplay ffmpeg gst-launch-1.0 vlc; do
  check "the README gives $player lines" grep -q "^$player " < <(printf '%s\n' "${lines[@]}")
done

# A display of the test's own; -displayfd picks a free number, so tests may run side by side.
W=1024 H=768
Xvfb -displayfd 5 -screen 0 ${W}x${H}x24 -nolisten tcp 5>"$TEST_DIR/display" >"$TEST_DIR/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$TEST_DIR/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n 1 "$TEST_DIR/display")
check "Xvfb started ($DISPLAY)" [ "$DISPLAY" != ":" ]
chmod 755 "$TEST_DIR"

# screens_move: three screenshots a second apart, each unlike the one before: a player whose
# picture stands still, or a window that appears once and freezes, does not count.
screens_move() {
  timeout 20 ffmpeg -v error -f x11grab -video_size ${W}x${H} -framerate 1 -i "$DISPLAY" -frames:v 3 \
    -f framemd5 - 2>/dev/null | awk -F', *' '/^0,/ { h[n++] = $6 } END { exit !(n == 3 && h[0] != h[1] && h[1] != h[2]) }'
}

# on_screen N LINE: runs a player line for at most 60 s; passes once the screen moves while it
# plays. Its standard input stays open as a terminal's would (VLC's console interface quits at
# its end).
on_screen() {
  local n=$1 line=$2 dir="$TEST_DIR/line$1" pid i moved=0 words
  mkdir -p "$dir" && chown nobody "$dir"
  read -ra words <<<"$line"
  # VLC refuses to run as root: the README runs it as a user.
  [ "${words[0]}" = vlc ] && words=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$dir" "${words[@]}")
  (cd "$dir" && exec timeout -s INT -k 5 60 "${words[@]}" >"$dir/out" 2>&1 < <(sleep 70)) &
  pid=$!
  for i in $(seq 1 20); do
    kill -0 "$pid" 2>/dev/null || break
    screens_move && { moved=1; break; }
  done
  kill -0 "$pid" 2>/dev/null || moved=0   # a screen that moved as the player died
  kill -INT "$pid" 2>/dev/null
  wait "$pid"; local rc=$?
  if [ "$moved" != 1 ]; then
    echo "---- line $n exited $rc; its last words ----"; tr '\r' '\n' <"$dir/out" | grep -v 'M-V:' | tail -n 6
  fi
  check "README line $n shows a moving picture: $line" [ "$moved" = 1 ]
}

# to_file N LINE: runs an ffmpeg line in a directory of its own; the file it names last holds
# pictures, and the picture a second into it is not the first one.
to_file() {
  local n=$1 line=$2 dir="$TEST_DIR/line$1" words out frames
  mkdir -p "$dir"
  read -ra words <<<"$line"
  out="$dir/${words[-1]}"
  (cd "$dir" && timeout 60 "${words[@]}" >"$dir/log" 2>&1 < <(sleep 70))
  ffmpeg -v error -i "$out" -map 0:v:0 -f framemd5 "$dir/frames" 2>"$dir/decode.err"
  frames=$(grep -c '^0,' "$dir/frames")
  local span moved
  span=$(frames_span "$dir/frames" | cut -d" " -f2)
  moved=$(awk -F', *' '/^#tb 0:/ { split($0, t, /[: \/]+/); tb = t[3] / t[4] }
    /^0,/ { if (!n++) { first = $3; h0 = $6 } else if (($3 - first) * tb >= 1 && !done) { done = 1; diff = $6 != h0 } }
    END { print (n == 1) ? "single" : (diff ? "yes" : "no") }' "$dir/frames")
  if [ "${frames:-0}" -lt 1 ] || [ -s "$dir/decode.err" ] || [ "$moved" = no ]; then
    echo "---- line $n: $frames pictures over $span, moved: $moved ----"; tail -n 4 "$dir/log" "$dir/decode.err"
  fi
  check "README line $n writes pictures that decode and move ($frames, $span s): $line" \
    [ "${frames:-0}" -ge 1 -a ! -s "$dir/decode.err" -a "$moved" != no ]
}

for i in "${!lines[@]}"; do
  case ${lines[$i]} in
    ffmpeg\ *) to_file "$((i + 1))" "${lines[$i]}" ;;
    *) on_screen "$((i + 1))" "${lines[$i]}" ;;
  esac
done

kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null
check "no sanitizer report" bash -c "! grep -q Sanitizer '$LOG'"
finish
