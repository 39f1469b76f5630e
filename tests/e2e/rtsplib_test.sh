#!/usr/bin/env bash
# The RTSP library against real clients: ffprobe/ffmpeg pull H.264 and AAC over UDP and over
# TCP interleaved with digest authentication, vanished clients free their sessions.
source "$K7160_TESTLIB"

SERVER=$(dirname "$K7160_BIN")/rtsplib_server
[ -x "$SERVER" ] || { fail "no rtsplib_server next to $K7160_BIN"; finish; }
MEDIA="$TEST_DIR/media"
mkdir -p "$MEDIA"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p \
  -x264-params slices=1 -f h264 "$MEDIA/v.h264" || fail "generate H.264"
ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -ac 2 -t 4 -c:a aac -f adts "$MEDIA/a.aac" \
  || fail "generate AAC"

PORT=8554
URL="rtsp://user:secret@127.0.0.1:$PORT"
# Small packets, so that every keyframe goes out in FU-A fragments.
RTSPLIB_PACKET_SIZE=600 "$SERVER" $PORT "$MEDIA/v.h264" "$MEDIA/a.aac" 3 user secret >>"$LOG" 2>&1 &
APP_PID=$!
wait_log "RTSP server created on port $PORT" 20 || { fail "server did not start"; finish; }

# pull TRANSPORT: decodes 3 s of both streams; every frame must decode without a message.
pull() {
  local transport=$1 out="$TEST_DIR/pull-$1"
  timeout 30 ffmpeg -v error -rtsp_transport "$transport" -i "$URL/av.h264_aac" -t 3 -f framecrc "$out.crc" 2>"$out.err"
  local rc=$? video audio
  video=$(grep -c '^0,' "$out.crc" 2>/dev/null)
  audio=$(grep -c '^1,' "$out.crc" 2>/dev/null)
  echo "$transport: rc=$rc video=$video audio=$audio"; cat "$out.err"
  [ "$rc" -eq 0 ] && [ ! -s "$out.err" ] && [ "$video" -ge 70 ] && [ "$audio" -ge 130 ]
}
check "ffmpeg decodes H.264 and AAC over UDP without errors" pull udp
check "ffmpeg decodes H.264 and AAC over TCP interleaved without errors" pull tcp

probe=$(timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 "$URL/av.h264_aac")
check "ffprobe sees h264 and aac" test "$(echo $probe | tr -d ' ')" = "h264aac"

noauth=$(timeout 20 ffprobe -v error "rtsp://127.0.0.1:$PORT/av.h264_aac" 2>&1)
check "no credentials: 401" grep -q "401" <<<"$noauth"
badpass=$(timeout 20 ffprobe -v error "rtsp://user:wrong@127.0.0.1:$PORT/av.h264_aac" 2>&1)
check "wrong password: 401" grep -q "401" <<<"$badpass"
unknown=$(timeout 20 ffprobe -v error "$URL/nothing.h264" 2>&1)
check "unknown stream: 404" grep -q "404" <<<"$unknown"

# count_log TEXT: how many log lines hold TEXT.
count_log() { grep -cF -- "$1" "$LOG" 2>/dev/null; }
# wait_count TEXT N SECONDS: waits until more than N lines hold TEXT.
wait_count() {
  local i
  for i in $(seq 1 $(($3 * 10))); do [ "$(count_log "$1")" -gt "$2" ] && return 0; sleep 0.1; done
  return 1
}
# play_then_kill TRANSPORT NAME: a client that plays for a moment and then dies without a word.
play_then_kill() {
  ffmpeg -v error -rtsp_transport "$1" -i "$URL/$2" -f framecrc "$TEST_DIR/victim-$1.crc" 2>/dev/null &
  local victim=$! i
  for i in $(seq 1 100); do [ -s "$TEST_DIR/victim-$1.crc" ] && break; sleep 0.1; done
  kill -KILL $victim; wait $victim 2>/dev/null
}

ended=$(count_log "session(s) ended")
play_then_kill tcp video.h264
check "vanished TCP client frees its session at once" wait_count "session(s) ended" "$ended" 5

timedout=$(count_log 'of "audio.aac" timed out')
play_then_kill udp audio.aac
check "silent UDP session reclaimed" wait_count 'of "audio.aac" timed out' "$timedout" 15
check "UDP sessions that said TEARDOWN are not left to time out" test "$(count_log 'of "av.h264_aac" timed out')" -eq 0

check "server survived every client (no SIGPIPE)" kill -0 "$APP_PID"
finish
