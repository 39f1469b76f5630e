#!/usr/bin/env bash
# Fresh clients against a few addresses that hold every connection, in a network namespace of its
# own (loopback only). Three attacks, one after the other, each for HOLD seconds (default 25, under
# the 30 s after which RTMP and the web server close idle connections themselves):
#   RTMP: two addresses with 128 idle connections each (handshake and "connect", never "play");
#   RTSP: four addresses with 64 connections each, an OPTIONS at once and every 30 s;
#   web:  eight addresses reading /streamA.ts on 32 connections each, a ninth with 16 silent
#         connections and 16 that send a header a byte a second;
# each connection the server closes or refuses is dialled again. Meanwhile FRESH (default 7)
# clients from addresses of their own ask one after another: RTMP handshake and "connect" to its
# answer, RTSP OPTIONS (curl) to its answer, a page (curl) to its answer, each timed by the client
# from its connect; one ffprobe per server confirms that a fresh player plays (the codecs it found).
# Prints per server the seconds a fresh client waited
# (median [min-max]) and how many were served, the same without an attack, what the attack held,
# and how many of its connections the server closed for newcomers (from the log lines, with the
# counts they say they held back).
# Then crowds of many addresses (from 127.0.1.1 on), each connection dialled again half a second
# after it is closed or refused, one after the other with no time to settle. Behaviours: "silent"
# (connects, sends nothing), "head" (the start of a request or handshake written at connect,
# nothing after), "slowloris" (a request or handshake trickled a byte a second), "body" (web: a
# form announcing 100,000 bytes, a byte every 2 s), "trickle" (players or stream readers taking
# NEWCOMERS_READ_RATE bytes a second, default 2048, a quarter of the test camera's 70 kbit/s),
# "idle" (set up, then silent). By default a representative dozen, some 25 s each:
#   rtsp: silent 256x1, head 64x4, slowloris 16x16, trickle 64x4
#   rtmp: silent 64x4, head 256x1, slowloris 256x2, trickle 16x16
#   web:  head 256x1, body 64x4, slowloris 16x16, trickle 64x4
# NEWCOMERS_CROWDS="SERVER:BEHAVIOUR:ADDRESSESxPER ..." names others; NEWCOMERS_ALL=1 runs every
# server with every behaviour it has at every size of NEWCOMERS_SIZES (default "16x16 64x4 256x1
# 256x2"), some 50 crowds. From the crowd's third second, a fresh client of the server (web: a
# page load) from a fresh address every 4 s, NEWCOMERS_CROWD_FRESH of them (default 4), each with
# a page load beside it for RTSP and RTMP, timed from its connect to its play's answer or whole
# page; beside the crowd, from before it comes, a browser loads /index.htm every 8 s on one
# kept-alive connection, an HLS reader fetches the playlist every second and each segment once,
# an RTSP viewer on an address where two more players play pauses and plays again while the
# crowd is there, and a 1 MB firmware image that is refused after its check is uploaded at
# 64 KiB/s from an address holding two more connections. Prints each wait and what the crowd held.
# Use an optimised build:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DK7160_TESTS=OFF
#   ninja -C build-rel k7160 && K7160_BIN=build-rel/k7160 bench/newcomers_bench.sh
top=$(cd "$(dirname "$0")/.." && pwd)
export K7160_BIN=${K7160_BIN:-$top/build-rel/k7160}
export K7160_TESTLIB=$top/tests/e2e/lib.sh
export K7160_SRC=$top
source "$K7160_TESTLIB"
source "$top/bench/bench_lib.sh"
E2E=$top/tests/e2e
HOLD=${NEWCOMERS_HOLD:-25}
[ "$HOLD" -le 120 ] || HOLD=120
FRESH=${NEWCOMERS_FRESH:-7}
export CROWD_READ_RATE=${NEWCOMERS_READ_RATE:-2048}
[ "$FRESH" -le 20 ] || FRESH=20

for a in $(seq 2 140); do ip addr add 127.0.0.$a/32 dev lo 2>/dev/null; done
start_app || finish
wait_log "RTMP server listening on port 1935" 20 || { fail "RTMP listener did not start"; finish; }
wait_log "RTSP server created on port 8554" 20 || { fail "RTSP server did not start"; finish; }

# rtmp_connect ADDRESS: seconds from connect to the answer of "connect", or "none".
rtmp_connect() {
  timeout 15 python3 - "$E2E" "$1" <<'PY' 2>/dev/null || echo none
import socket, sys, time
sys.path.insert(0, sys.argv[1])
import rtmp_client as rc
s = socket.socket(); s.bind((sys.argv[2], 0)); s.settimeout(10)
t0 = time.monotonic()
s.connect((rc.HOST, rc.PORT))
rc.handshake(s)
s.sendall(rc.chunked(3, 20, rc.connect_body()))
ok = "_result" in [rc.amf_first_string(m[4]) for m in rc.Reader(s).messages(5, 10)]
print("%.3f" % (time.monotonic() - t0) if ok else "none")
PY
}
# answer_s KIND ADDRESS: seconds a fresh client from ADDRESS waited for its answer, or "none".
answer_s() {
  local out
  case $1 in
    rtmp) rtmp_connect "$2"; return ;;
    rtsp) out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 15 --interface "$2" -X OPTIONS \
                rtsp://127.0.0.1:8554/streamA.h264) ;;
    web) out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 15 --interface "$2" http://127.0.0.1/) ;;
  esac
  case $out in 200\ *|303\ *) echo "${out#* }" ;; *) echo none ;; esac
}
plays() {   # KIND ADDRESS: the codecs a fresh ffprobe finds, or "none"
  local url=rtmp://$2:1935/live/liveA
  [ "$1" = rtsp ] && url=rtsp://$2:8554/streamA.h264
  local c; c=$(timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$url" 2>/dev/null | paste -sd,)
  echo "${c:-none}"
}
# fresh KIND FIRST_ADDRESS: FRESH clients one after another from their own addresses.
fresh() {
  local i waits="" w served=0
  for i in $(seq 0 $((FRESH - 1))); do
    w=$(answer_s "$1" "127.0.0.$(($2 + i))")
    waits="$waits $w"
    [ "$w" != none ] && served=$((served + 1))
  done
  echo "fresh_wait_s=$(bench_stats "$waits") served=$served/$FRESH"
}
# logged FIRST_LINE REGEX: what the log lines since FIRST_LINE matching REGEX count: one each with
# what it says it held back, or the N of a line that only reports N held back.
logged() {
  tail -n +"$1" "$LOG" | grep -E "$2" | awk '{
    if (match($0, /: [0-9]+ more (sessions|connections)/)) n += substr($0, RSTART + 2) + 0
    else { n++; if (match($0, /\([0-9]+ more since/)) n += substr($0, RSTART + 1) + 0 } } END { print n + 0 }'
}

bench_load
echo "no attack:"
echo "  rtmp $(fresh rtmp 100)"
echo "  rtsp $(fresh rtsp 100)"
echo "  web  $(fresh web 100)"

echo "RTMP: two addresses, 128 idle connections each, for $HOLD s:"
from=$(($(wc -l <"$LOG") + 1))
pids=()
for a in 2 3; do
  python3 "$E2E/rtmp_crowd.py" 128 127.0.0.$a "$HOLD" "$TEST_DIR/rtmp$a.ready" reconnect >"$TEST_DIR/rtmp$a.out" 2>&1 &
  pids+=($!)
done
for _ in $(seq 1 600); do [ -e "$TEST_DIR/rtmp2.ready" -a -e "$TEST_DIR/rtmp3.ready" ] && break; sleep 0.1; done
echo "  rtmp $(fresh rtmp 10) plays=$(plays rtmp 127.0.0.30)"
wait "${pids[@]}"
echo "  held: $(cat "$TEST_DIR/rtmp2.out") | $(cat "$TEST_DIR/rtmp3.out")"
echo "  closed_for_newcomers=$(logged "$from" 'rtmp: session from .* closed for a connection from|rtmp: [0-9]+ more sessions not playing')" \
  "refused=$(logged "$from" 'rtmp: connection from .* refused|rtmp: [0-9]+ more connections refused')"

echo "RTSP: four addresses, 64 connections each with an OPTIONS every 30 s, for $HOLD s:"
from=$(($(wc -l <"$LOG") + 1))
python3 "$E2E/server_fill.py" rtsp 40 4 64 "$HOLD" "$TEST_DIR/rtsp.ready" >"$TEST_DIR/rtsp.out" 2>&1 &
filler=$!
for _ in $(seq 1 600); do [ -e "$TEST_DIR/rtsp.ready" ] && break; sleep 0.1; done
echo "  rtsp $(fresh rtsp 50) plays=$(plays rtsp 127.0.0.60)"
wait $filler
echo "  held: $(cat "$TEST_DIR/rtsp.out")"
echo "  closed_for_newcomers=$(logged "$from" 'rtsp: connection from .* closed for a connection from')" \
  "refused=$(logged "$from" 'rtsp: connection from .* refused: 256 connections open')"

echo "web: eight addresses reading streams on 32 connections each, a ninth with 32 idle or trickling, for $HOLD s:"
from=$(($(wc -l <"$LOG") + 1))
python3 "$E2E/server_fill.py" web 70 "$HOLD" "$TEST_DIR/web.ready" "X-Bench: 1" >"$TEST_DIR/web.out" 2>&1 &
filler=$!
for _ in $(seq 1 600); do [ -e "$TEST_DIR/web.ready" ] && break; sleep 0.1; done
sleep 2   # the readers' answers begin
echo "  web  $(fresh web 80)"
wait $filler
echo "  held: $(cat "$TEST_DIR/web.out")"
echo "  closed_for_newcomers=$(logged "$from" 'httpd: connection from .* closed for a connection from')" \
  "refused=$(logged "$from" 'httpd: connection from .* refused:')" \
  "streams_refused=$(logged "$from" 'httpd: stream for .* refused')"

# The legitimate clients beside a crowd of many addresses: started before it, read after it.
legit_start() {   # SECONDS (how long the crowd holds)
  rm -f "$TEST_DIR/paused.ready"
  python3 "$E2E/server_fill.py" browser 127.0.0.90 "$1" 8 /index.htm "$TEST_DIR/browser.out" &
  legit=($!)
  python3 "$E2E/server_fill.py" hls 127.0.0.91 "$1" "$TEST_DIR/hls.out" &
  legit+=($!)
  timeout 120 python3 "$E2E/server_fill.py" paused 127.0.0.92 $(($1 - 6)) "$TEST_DIR/paused.ready" >"$TEST_DIR/paused.out" 2>&1 &
  legit+=($!)
  timeout 120 python3 "$E2E/server_fill.py" upload 127.0.0.93 "$TEST_DIR/bad.img" "X-Bench: 1" 65536 \
    >"$TEST_DIR/upload.out" 2>&1 &
  legit+=($!)
  for _ in $(seq 1 300); do [ -e "$TEST_DIR/paused.ready" ] && break; sleep 0.1; done
}
legit_end() {
  wait "${legit[@]}"
  echo "    browser: $(cat "$TEST_DIR/browser.out" 2>/dev/null)"
  echo "    hls: $(cat "$TEST_DIR/hls.out" 2>/dev/null)"
  echo "    paused_rtsp: $(cat "$TEST_DIR/paused.out" 2>/dev/null)"
  echo "    upload: $(cat "$TEST_DIR/upload.out" 2>/dev/null)"
}
# many_fresh SERVER FIRST: FRESH fresh clients one after another from their own addresses.
many_fresh() {
  local i w waits="" served=0
  for i in $(seq 0 $((FRESH - 1))); do
    w=$(fresh_wait "$1" "127.0.0.$(($2 + i))")
    waits="$waits $w"
    [ "$w" != none ] && served=$((served + 1))
  done
  echo "fresh_wait_s=$(bench_stats "$waits") served=$served/$FRESH"
}
# crowd_fresh_every SERVER N: from the crowd's third second (CROWD_T0 is its start), a fresh client
# of SERVER every 4 s from a fresh address, N of them, and for RTSP and RTMP a page load after
# each; prints every wait.
crowd_fresh_every() {
  local i w p waits="" pages="" served=0 pserved=0
  for i in $(seq 0 $(($2 - 1))); do
    sleep "$(echo "x = $CROWD_T0 + 3 + 4 * $i - $(date +%s.%N); if (x > 0) x else 0" | bc)"
    w=$(fresh_wait "$1" "127.0.0.$((100 + i))")
    waits="$waits $w"; [ "$w" != none ] && served=$((served + 1))
    if [ "$1" != web ]; then
      p=$(fresh_wait web "127.0.0.$((120 + i))")
      pages="$pages $p"; [ "$p" != none ] && pserved=$((pserved + 1))
    fi
  done
  echo "    $1 fresh_wait_s:$waits ($(bench_stats "$waits")) served=$served/$2"
  [ "$1" != web ] && echo "    web fresh_wait_s:$pages ($(bench_stats "$pages")) served=$pserved/$2"
}
python3 "$E2E/server_fill.py" badimage "$TEST_DIR/bad.img" 4096
echo "crowds of many addresses, no crowd first:"
for kind in rtmp rtsp web; do echo "  $kind $(many_fresh $kind 100)"; done
crowds=${NEWCOMERS_CROWDS:-"rtsp:silent:256x1 rtsp:head:64x4 rtsp:slowloris:16x16 rtsp:trickle:64x4
  rtmp:silent:64x4 rtmp:head:256x1 rtmp:slowloris:256x2 rtmp:trickle:16x16
  web:head:256x1 web:body:64x4 web:slowloris:16x16 web:trickle:64x4"}
if [ -n "${NEWCOMERS_ALL:-}" ]; then
  crowds=""
  for server in rtmp rtsp web; do
    hows="idle silent head slowloris trickle"; [ "$server" = web ] && hows="idle head slowloris body trickle"
    for how in $hows; do
      for size in ${NEWCOMERS_SIZES:-16x16 64x4 256x1 256x2}; do crowds="$crowds $server:$how:$size"; done
    done
  done
fi
CROWD_FRESH=${NEWCOMERS_CROWD_FRESH:-4}
[ "$CROWD_FRESH" -le 20 ] || CROWD_FRESH=20
for crowd in $crowds; do
  IFS=: read -r server how size <<<"$crowd"
  # idle crowds give way only from the idle limit on: their fresh clients start after it.
  wait0=0; [ "$how" = idle ] && wait0=10
  hold=$((wait0 + 3 + 4 * CROWD_FRESH + 2))
  echo "$server: ${size%x*} addresses x ${size#*x} $how connections, for $hold s:"
  legit_start "$hold"
  CROWD_T0=$(echo "$(date +%s.%N) + $wait0" | bc)
  crowd_start "$server" "$how" "${size%x*}" "${size#*x}" "$hold" 0
  crowd_fresh_every "$server" "$CROWD_FRESH"
  legit_end
  crowd_end
done
bench_load
stop_app
finish
