#!/usr/bin/env bash
# Received streams at full rate, sent by ffmpeg in real time: 720x480 H.264 at 30 fps with AAC
# over TCP keeps 28 pictures a second or more for 20 s, in step with the sound (the display's
# A/V offset) and with the sound played without gaps (the card's WAV); 8 Mbit/s of transport
# stream over UDP on loopback arrives whole and every picture is decoded.
source "$K7160_TESTLIB"

HTTP=http://127.0.0.1
PORT=5630
WAV="$BOARD/audio/playback.wav"

post() { curl -s -o /dev/null -H "Referer: /x.htm" -d "$2" "$HTTP/$1"; }
status() { curl -sg "$HTTP/Display.Status"; }
wait_status() {   # PATTERN SECONDS
  local i
  for i in $(seq 1 $(($2 * 10))); do status | grep -qE -- "$1" && return 0; sleep 0.1; done
  echo "status: $(status)"; return 1
}
frames() { status | sed -nE 's/^([0-9]+) frames decoded.*/\1/p'; }
start_output() {   # FORMAT URL
  post display_controls "State=stop"
  post display_controls "UDPPort=$PORT&StreamFormat=$1&URL=$2"
  post display_controls "State=start"
  sleep 1.5   # the settings commit restarts the stream once more
}

X264="-c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=720x480:rate=30 \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 26 $X264 -b:v 2M \
  -c:a aac -ac 2 -ar 48000 -b:a 128k -f mpegts "$TEST_DIR/av30.ts" || fail "making av30.ts"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=720x480:rate=30 -t 12 $X264 \
  -b:v 8M -minrate 8M -maxrate 8M -bufsize 8M -f mpegts "$TEST_DIR/v8m.ts" || fail "making v8m.ts"
total8=$(ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets -of csv=p=0 "$TEST_DIR/v8m.ts" | head -1)
bytes8=$(stat -c %s "$TEST_DIR/v8m.ts")

start_app || finish
wait_log "display streamon" 20 || { fail "the output did not start"; finish; }
for _ in $(seq 1 100); do [ -n "$(status)" ] && break; sleep 0.1; done   # the web server answers

# 30 fps with AAC over TCP.
start_output 0 tcp
check "TCP: listening" wait_status "^Listening\.\.\. TCP" 10
timeout 40 ffmpeg -nostdin -loglevel error -progress "$TEST_DIR/sent.txt" -stats_period 0.2 -re -i "$TEST_DIR/av30.ts" \
  -c copy -f mpegts "tcp://127.0.0.1:$PORT" &
SENDER=$!
check "AV: the audio was handed to playback" wait_log "ts audio format AAC" 15
sleep 2
# Pictures decoded against pictures the sender wrote in the same 20 s: a busy machine's sender
# may write fewer than 30 a second, and a receiver that drops some decodes fewer than it wrote.
sent() { sed -n 's/^frame=\([0-9]*\)$/\1/p' "$TEST_DIR/sent.txt" | tail -n 1; }
a=$(frames); sa=$(sent); sleep 20; b=$(frames); sb=$(sent)
echo "AV at 30 fps: $((${b:-0} - ${a:-0})) pictures decoded of $((${sb:-0} - ${sa:-0})) sent in 20 s"
# 28 in 30, and the sender's report comes every 0.2 s: a few pictures either way.
check "AV: 28 of 30 pictures sent or more decoded" \
  [ $(((${b:-0} - ${a:-0} + 12) * 30)) -ge $(((${sb:-0} - ${sa:-0}) * 28)) -a $((${sb:-0} - ${sa:-0})) -gt 200 ]
while kill -0 "$SENDER" 2>/dev/null; do sleep 0.2; done
check "AV: the sender's end ends the stream" wait_log "output done" 10
check "AV: the display reports the A/V offset" wait_log "A/V offset over" 10
offset=$(sed -nE 's/.*A\/V offset over [0-9]+ paced pictures: mean ([-+][0-9]+) ms.*/\1/p' "$LOG" | tail -1)
echo "A/V offset: $(grep -F "A/V offset over" "$LOG" | tail -1)"
check "AV: pictures in step with the sound (mean within two frames)" [ -n "$offset" ] && [ "${offset#[-+]}" -le 66 ]
cp "$WAV" "$TEST_DIR/played.wav"
check "AV: the WAV holds the sound without gaps" python3 - "$TEST_DIR/played.wav" <<'PY'
import array, sys
w = open(sys.argv[1], "rb").read()
rate = int.from_bytes(w[24:28], "little")
a = array.array("h"); a.frombytes(w[44:len(w) // 4 * 4]); left = a[0::2]
loud = [i for i, v in enumerate(left) if abs(v) > 1000]
if rate != 48000 or not loud:
    print("nothing loud at %d Hz" % rate); sys.exit(1)
# A 440 Hz tone: between its first and last loud samples no quiet run longer than 5 ms.
run = worst = 0
for v in left[loud[0]:loud[-1]]:
    run = run + 1 if abs(v) < 200 else 0
    worst = max(worst, run)
played = (loud[-1] - loud[0]) / rate
print("played %.2f s of tone, longest quiet run %.1f ms" % (played, worst * 1000 / rate))
sys.exit(0 if played >= 20 and worst * 1000 / rate <= 5 else 1)
PY

# 8 Mbit/s over UDP.
start_output 1 udp
check "UDP: listening" wait_status "^Listening\.\.\. UDP" 10
cc=$(grep -c "verify_cc" "$LOG")
timeout 40 ffmpeg -nostdin -loglevel error -re -i "$TEST_DIR/v8m.ts" -c copy -f mpegts "udp://127.0.0.1:$PORT?pkt_size=1316"
# Until the decoder has caught up (no new picture for 2 s), which a busy machine's does late.
prev=-1
for _ in $(seq 1 30); do sleep 2; n=$(frames); [ "${n:-0}" = "$prev" ] && break; prev=${n:-0}; done
st=$(status); echo "8 Mbit/s: $st of $total8 pictures, $bytes8 bytes sent"
got=$(sed -nE 's/.* ([0-9]+) bytes received.*/\1/p' <<<"$st")
n=$(sed -nE 's/^([0-9]+) frames decoded.*/\1/p' <<<"$st")
check "8 Mbit/s: every byte arrived" [ "${got:-0}" = "$bytes8" ]
check "8 Mbit/s: no continuity errors" [ "$(grep -c "verify_cc" "$LOG")" = "$cc" ]
# The last PES completes only when another begins, and the decoder holds a picture back.
check "8 Mbit/s: every picture decoded" [ "${n:-0}" -ge $((total8 - 2)) ]
# The status read once the stream went quiet is the decoder's own count, logged at its stop.
ends=$(grep -c "output done" "$LOG")
post display_controls "State=stop"
for _ in $(seq 1 100); do [ "$(grep -c "output done" "$LOG")" -gt "$ends" ] && break; sleep 0.1; done
counted=$(sed -nE 's/.*output ([0-9]+) frames, codec time.*/\1/p' "$LOG" | tail -1)
check "8 Mbit/s: the status shows every picture the decoder counted ($n of ${counted:-none})" [ "${n:-0}" = "${counted:-x}" ]

stop_app
check "appliance exits cleanly" [ "${APP_STATUS:-1}" = 0 ]
finish
