#!/usr/bin/env bash
# Hostile RTMP clients: 1,100 idle connections from one address (handshake and "connect", never
# "play") against an appliance with 1024 descriptors leave the web server, RTSP and a new RTMP
# player from another address answered within 2 s, hold a bounded number of sessions, are
# closed when they never play, and keep the log small; a player that joins just as the
# channel's last player leaves plays like any other; two addresses that hold every session and
# reconnect leave room for fresh players and never put out one that plays; so do crowds of many
# addresses, idle, silent, beginning a handshake at connect, trickling handshakes or reading
# slowly, from their first second, beside which a player plays on.
source "$K7160_TESTLIB"

E2E=$(dirname "$K7160_TESTLIB")
ip addr add 127.0.0.2/32 dev lo 2>/dev/null
soft=$(ulimit -Sn)
ulimit -Sn 1024
start_app || finish
ulimit -Sn "$soft"
check "the appliance has 1024 descriptors" grep -qE '^Max open files +1024 ' "/proc/$APP_PID/limits"
wait_log "RTMP server listening on port 1935" 20 || { fail "RTMP listener did not start"; finish; }
wait_log "RTSP server created on port 8554" 20 || { fail "RTSP server did not start"; finish; }

# A play name can't forge a log line. The guest of the open device creates the first Admin. Tried
# first: every RTMP client is one without credentials, whose lines the crowds below use up.
curl -s -o /dev/null --data-urlencode create_user_name=keeper --data-urlencode create_user_perm=5 \
  --data-urlencode create_user_pass=keeper7 http://127.0.0.1/controls
A=(--basic -u keeper:keeper7)
guest=$(curl -s "${A[@]}" http://127.0.0.1/GuestPermission)
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d GuestPermission=0 http://127.0.0.1/controls
check "the Admin's creation is logged" grep -qF "user keeper created" "$LOG"
check "the guest is at None" [ "$(curl -s "${A[@]}" http://127.0.0.1/GuestPermission)" = 0 ]
# A session's lines come at a bounded rate: the play is tried again until its line is written.
escaped='play streamA.m3u8\x0a[ 1.000000] root: forged\x1b[2J\xe2\x80\xa8x refused: the guest may not view streams'
for _ in $(seq 1 30); do
  python3 - "$E2E" <<'PY' >>"$TEST_DIR/play.out" 2>&1
import sys
sys.path.insert(0, sys.argv[1])
import rtmp_client as rc
name = "streamA.m3u8\n[ 1.000000] root: forged\x1b[2J\u2028x"
s, r = rc.play_name(name)
try:
    print("play answered:", [rc.amf_first_string(m[4]) for m in r.messages(2, 5)])
except Exception as e:
    print("play:", e)
PY
  grep -qF "$escaped" "$LOG" && break
  sleep 1
done
echo "$(tail -n 1 "$TEST_DIR/play.out")"
check "the play name began no line of its own" [ "$(grep -c '^\[ 1.000000\] root: forged' "$LOG")" = 0 ]
check "it is logged escaped" grep -qF "$escaped" "$LOG"
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d "GuestPermission=$guest" http://127.0.0.1/controls
check "the guest may view again" [ "$(curl -s "${A[@]}" http://127.0.0.1/GuestPermission)" = "$guest" ]

# ---- AMF0 values of every type in connect, createStream and play ----
# Each readable type (a value in connect's command object and after it, and as createStream's
# and play's command object) changes no answer: the play still finds its stream name, so liveB,
# whose channel makes JPEG, is refused rather than played as channel A. A type with no length
# the server knows fails its command with an error answer, and the session ends.
amf_types_block() {
  check "channel B makes JPEG, which RTMP cannot carry" [ "$(curl -sg "${A[@]}" "http://127.0.0.1/Video[1].StreamMode")" = 3 ]
  python3 - "$E2E" <<'PY' >"$TEST_DIR/amf.out" 2>&1
import socket, struct, sys
sys.path.insert(0, sys.argv[1])
import rtmp_client as rc

END = b"\x00\x00\x09"
DATE = b"\x0b" + struct.pack(">d", 1.7e12) + b"\xff\xc4"
def long_bytes(marker, s):
    return bytes([marker]) + struct.pack(">I", len(s)) + s.encode()
READABLE = {
    "reference": b"\x07\x00\x01",
    "date": DATE,
    "long string": long_bytes(0x0C, "liveA"),
    "XML document": long_bytes(0x0F, "<name>liveA</name>"),
    "typed object": b"\x10" + rc.amf_key("flash.geom.Point") + rc.amf_key("x") + rc.amf_num(1) +
                    rc.amf_key("name") + rc.amf_str("liveA") + END,
    "ECMA array counted 0": b"\x08\x00\x00\x00\x00" + rc.amf_key("duration") + rc.amf_num(0) + END,
}
UNREADABLE = {"unsupported (0x0d)": b"\x0d", "AMF3 switch (0x11)": b"\x11\x06\x0bliveA"}

def connect(v):
    return (rc.amf_str("connect") + rc.amf_num(1) + b"\x03" + rc.amf_key("app") + rc.amf_str("live") +
            rc.amf_key("extra") + v + END + v)
def create(v):
    return rc.amf_str("createStream") + rc.amf_num(2) + v
def play(v):
    return rc.amf_str("play") + rc.amf_num(3) + v + rc.amf_str("liveB")

def ends(r):
    """The server closes the session within 5 s, sending nothing more."""
    try:
        r.message(5)
        return False
    except (EOFError, ConnectionResetError):
        return True
    except TimeoutError:
        return False

for name, v in READABLE.items():
    try:
        s, r = rc.new_session()
        s.sendall(rc.chunked(3, 20, connect(v)))
        m = r.messages(5)
        rc.check(name + ": connect succeeds", rc.kinds(m) == rc.CONNECT_KINDS and
                 b"NetConnection.Connect.Success" in m[3][4], rc.kinds(m))
        s.sendall(rc.chunked(3, 20, create(v)))
        m = r.messages(1)
        rc.check(name + ": createStream gives stream 1", rc.kinds(m) == [(3, 20, "_result")] and
                 m[0][4].endswith(rc.amf_num(1)), rc.kinds(m))
        s.sendall(rc.chunked(8, 20, play(v), sid=1))
        m = r.message()
        rc.check(name + ": play liveB is refused for its JPEG, not played as channel A",
                 rc.kinds([m]) == [(20, 20, "onStatus")] and b"NetStream.Play.Failed" in m[4] and
                 b"channel B is set to MJPEG VES" in m[4], m[4][:120])
        rc.check(name + ": and the session ends", ends(r))
        s.close()
    except Exception as e:
        rc.check(name + ": the session runs", False, repr(e))

for name, v in UNREADABLE.items():
    for what, body, cs, sid, want in (("connect", connect(v), 3, 0, b"NetConnection.Connect.Rejected"),
                                       ("createStream", create(v), 3, 0, b"NetConnection.Call.Failed"),
                                       ("play", play(v), 8, 1, b"NetStream.Play.Failed")):
        try:
            s, r = rc.new_session()
            if what != "connect":
                s.sendall(rc.chunked(3, 20, rc.connect_body()))
                r.messages(5)
            s.sendall(rc.chunked(cs, 20, body, sid=sid))
            m = r.message()
            kind = "onStatus" if what == "play" else "_error"
            rc.check(name + ": %s fails with %s naming the value" % (what, kind),
                     rc.amf_first_string(m[4]) == kind and want in m[4] and b"cannot be read" in m[4], m[4][:160])
            rc.check(name + ": and the session ends", ends(r))
            s.close()
        except Exception as e:
            rc.check(name + ": the %s session runs" % what, False, repr(e))
sys.exit(1 if rc.failures else 0)
PY
  local rc=$?
  cat "$TEST_DIR/amf.out"
  FAILURES=$((FAILURES + $(grep -c '^FAIL' "$TEST_DIR/amf.out")))
  [ "$rc" = 0 ] || grep -q '^FAIL' "$TEST_DIR/amf.out" || fail "the AMF0 type checks ran to the end"
  check "no play lost its stream name to a value it misread" bash -c "! grep -qF 'RTMP Stream Name is  !!!!!' '$LOG'"
}
amf_types_block


# Seconds (with fractions) a command takes; its output goes to OUT.
timed() {   # OUT COMMAND...
  local out=$1 t0; shift
  t0=$(date +%s.%N)
  "$@" >"$out" 2>&1
  echo "$(date +%s.%N) - $t0" | bc
}
# OUT holds PATTERN and the answer came in under 2 s more than twice the same request took
# before the crowd (BEFORE): a busy machine starts curl and Python slowly with or without one.
answered() { grep -qE "$2" "$1" && [ "$(echo "$3 < 2 + 2 * $4" | bc)" = 1 ]; }
# Handshake, "connect" and its answer from a second address, in Python's own sockets.
rtmp_answer() {
  python3 - "$E2E" <<'PY'
import socket, sys
sys.path.insert(0, sys.argv[1])
import rtmp_client as rc
s = socket.socket(); s.bind(("127.0.0.2", 0)); s.settimeout(2)
s.connect((rc.HOST, rc.PORT))
rc.handshake(s)
s.sendall(rc.chunked(3, 20, rc.connect_body()))
r = rc.Reader(s)
print(" ".join(rc.amf_first_string(m[4]) for m in r.messages(5, 2)))
PY
}

web0=$(timed "$TEST_DIR/web0.out" curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1/)
rtsp0=$(timed "$TEST_DIR/rtsp0.out" curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X OPTIONS rtsp://127.0.0.1:8554/streamA.h264)
rtmp0=$(timed "$TEST_DIR/rtmp0.out" rtmp_answer)
echo "before the crowd: web $web0 s, RTSP $rtsp0 s, RTMP $rtmp0 s"
python3 "$E2E/rtmp_crowd.py" 1100 127.0.0.1 45 "$TEST_DIR/ready" >"$TEST_DIR/crowd.out" 2>&1 &
crowd=$!
for _ in $(seq 1 600); do [ -e "$TEST_DIR/ready" ] || ! kill -0 $crowd 2>/dev/null && break; sleep 0.1; done
check "the crowd got its connections through" [ -e "$TEST_DIR/ready" ]
fds=$(ls "/proc/$APP_PID/fd" | wc -l); threads=$(ls "/proc/$APP_PID/task" | wc -l)
echo "with the crowd held: descriptors=$fds threads=$threads sessions=$(grep -c 'RTMP accepted connection from 127.0.0.1' "$LOG")"
check "the crowd holds a bounded number of descriptors and threads" [ "$fds" -lt 400 -a "$threads" -lt 250 ]

t=$(timed "$TEST_DIR/web.out" curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1/)
echo "web server: $(cat "$TEST_DIR/web.out") in $t s"
check "the web server answers within 2 s" answered "$TEST_DIR/web.out" '^[23]0[0-9]$' "$t" "$web0"
t=$(timed "$TEST_DIR/rtsp.out" curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X OPTIONS rtsp://127.0.0.1:8554/streamA.h264)
echo "RTSP: $(cat "$TEST_DIR/rtsp.out") in $t s"
check "RTSP answers within 2 s" answered "$TEST_DIR/rtsp.out" '^200$' "$t" "$rtsp0"
check "and plays" [ "$(timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 rtsp://keeper:keeper7@127.0.0.1:8554/streamA.h264)" = h264 ]
t=$(timed "$TEST_DIR/rtmp.out" rtmp_answer)
echo "RTMP from 127.0.0.2: $(cat "$TEST_DIR/rtmp.out") in $t s"
check "a new RTMP player from another address is answered within 2 s" answered "$TEST_DIR/rtmp.out" '_result onBWDone' "$t" "$rtmp0"
# 30 pictures, not 2 s of them: a busy machine encodes fewer a second.
frames=$(timeout 20 ffmpeg -nostdin -v error -i rtmp://127.0.0.2:1935/live/streamA.m3u8 -frames:v 30 -map 0:v -c copy \
  -f framecrc - 2>/dev/null | grep -vc '^#')
check "and it plays (pictures: $frames)" [ "${frames:-0}" -ge 30 ]

# A player that joins as the channel's last player leaves: a relay holds the newcomer's "play"
# until the last player is gone from the appliance, so it attaches as the run ends.
race_fail=0
for i in $(seq 1 6); do
  rm -f "$TEST_DIR/last.crc" "$TEST_DIR/join.crc"
  # Under a shell of its own, which reports its killing quietly.
  sh -c 'ffmpeg -nostdin -y -v error -i rtmp://127.0.0.2:1935/live/streamA.m3u8 -t 30 -map 0:v -c copy \
    -flush_packets 1 -f framecrc "$1" 2>/dev/null & echo $! >"$2"; wait' _ "$TEST_DIR/last.crc" "$TEST_DIR/last.pid" &
  shell=$!
  for _ in $(seq 1 100); do [ "$(cat "$TEST_DIR/last.crc" 2>/dev/null | grep -vc '^#')" -ge 10 ] && break; sleep 0.1; done
  python3 "$E2E/rtmp_join_proxy.py" 19350 "$(cat "$TEST_DIR/last.pid")" "$LOG" >"$TEST_DIR/proxy.out" 2>&1 &
  proxy=$!
  for _ in $(seq 1 50); do ss -Hltn "( sport = :19350 )" | grep -q . && break; sleep 0.1; done
  timeout 60 ffmpeg -nostdin -y -v error -i rtmp://127.0.0.2:19350/live/streamA.m3u8 -frames:v 30 -map 0:v -c copy \
    -f framecrc "$TEST_DIR/join.crc" 2>"$TEST_DIR/join.err"
  rc=$?
  wait $shell $proxy
  got=$(cat "$TEST_DIR/join.crc" 2>/dev/null | grep -vc '^#')
  echo "join $i: $(cat "$TEST_DIR/proxy.out"); exit $rc, pictures ${got:-0} $(head -c 200 "$TEST_DIR/join.err")"
  [ "$rc" = 0 ] && [ "${got:-0}" -ge 30 ] || race_fail=$((race_fail + 1))
done
check "a player joining as the last one leaves plays (failed $race_fail of 6)" [ "$race_fail" = 0 ]

wait $crowd
out=$(cat "$TEST_DIR/crowd.out"); echo "crowd: $out"
kept=$(grep -oE 'kept=[0-9]+' <<<"$out" | cut -d= -f2)
closed=$(grep -oE 'closed_by_server=[0-9]+' <<<"$out" | cut -d= -f2)
check "one address keeps at most 128 sessions, the rest are refused" \
  bash -c '[ "${1:-0}" -ge 1 ] && [ "$1" -le 128 ] && grep -q "refused=$((1100 - $1)) " <<<"$2"' _ "$kept" "$out"
check "every session that never played was closed" [ -n "$kept" ] && [ "${closed:-0}" = "$kept" ]
size=$(stat -c %s "$LOG")
refusals=$(grep -c 'rtmp: connection from .* refused' "$LOG"); accepts=$(grep -c 'accept: ' "$LOG")
echo "log: $size bytes, refusal lines $refusals, accept failures $accepts"
check "the log stays small" [ "$size" -lt 1000000 -a "$refusals" -le 60 -a "$accepts" -le 60 ]

# Two addresses fill every session with idle connections and dial again for each one closed: the
# player that was playing plays on, and fresh players from other addresses are served. The player
# plays from one of the crowd's addresses and before it: the longest idle session of the address
# holding the most, were playing not to count.
for a in 5 6 11 12 13 14 15; do ip addr add 127.0.0.$a/32 dev lo 2>/dev/null; done
timeout 60 ffmpeg -nostdin -y -v error -i rtmp://127.0.0.5:1935/live/liveA -t 30 -map 0:v -c copy \
  -flush_packets 1 -f framecrc "$TEST_DIR/held.crc" 2>"$TEST_DIR/held.err" &
held_player=$!
for _ in $(seq 1 200); do [ "$(grep -vsc '^#' "$TEST_DIR/held.crc")" -ge 10 ] 2>/dev/null && break; sleep 0.1; done
# fresh_player ADDRESS: seconds a fresh ffmpeg from ADDRESS took to 10 pictures, or "none".
fresh_player() {
  local t
  t=$(timed "$TEST_DIR/fresh.crc" timeout 20 ffmpeg -nostdin -v error -i rtmp://$1:1935/live/liveA -frames:v 10 \
      -map 0:v -c copy -f framecrc -)
  [ "$(grep -vc '^#' "$TEST_DIR/fresh.crc")" -ge 10 ] && echo "$t" || echo none
}
before=0
for a in 11 12; do   # the longer of two before the crowd
  t=$(fresh_player 127.0.0.$a); [ "$t" = none ] && t=20
  before=$(echo "if ($t > $before) $t else $before" | bc)
done
for a in 5 6; do
  python3 "$E2E/rtmp_crowd.py" 128 127.0.0.$a 28 "$TEST_DIR/full$a.ready" reconnect >"$TEST_DIR/full$a.out" 2>&1 &
  eval "full$a=\$!"
done
for _ in $(seq 1 600); do [ -e "$TEST_DIR/full5.ready" -a -e "$TEST_DIR/full6.ready" ] && break; sleep 0.1; done
check "both addresses got their connections through" [ -e "$TEST_DIR/full5.ready" -a -e "$TEST_DIR/full6.ready" ]
served=0; waits=""
for a in 11 12 13 14 15; do
  t=$(fresh_player 127.0.0.$a)
  waits="$waits $t"
  [ "$t" != none ] && [ "$(echo "$t <= 2 + $before" | bc)" = 1 ] && served=$((served + 1))
done
echo "fresh RTMP players with every session taken: $served of 5 served within 2 s + $before s, seconds:$waits"
check "fresh players from other addresses are served within 2 s more than before, while two addresses hold every session" \
  [ "$served" = 5 ]
wait $held_player
rc=$?
read -r held span < <(frames_span "$TEST_DIR/held.crc")
echo "the player that was playing: exit $rc, pictures $held over $span s of 30; $(head -c 300 "$TEST_DIR/held.err")"
# Its stamps reach the 30 s it asked for; a cut player's stop far short.
held_on() { [ "$rc" = 0 ] && [ ! -s "$TEST_DIR/held.err" ] && [ "$(echo "$span >= 27" | bc)" = 1 ]; }
check "the player that was playing is never put out" held_on
wait $full5 $full6
echo "crowds: $(cat "$TEST_DIR/full5.out") | $(cat "$TEST_DIR/full6.out")"
check "the places taken are logged" grep -qE 'rtmp: session from 127\.0\.0\.[56] not playing for [0-9]+ s closed for a connection from 127\.0\.0\.1[1-5]:' "$LOG"

# A crowd of many addresses, each connection dialled again half a second after it is closed or
# refused: 256 addresses with an idle session each. Once its connections are old enough to give
# way (after the idle limit has ended its first sessions), fresh players and page loads from
# other addresses are served within 2 s more than the longest of three of the same before any
# crowd.
rtmp_base=$(fresh_baseline rtmp 127.0.0.50); page_base=$(fresh_baseline web 127.0.0.50)
echo "before the crowds: fresh RTMP player $rtmp_base s, page load $page_base s"
for crowd in "idle 256 1 31"; do
  read -r how addrs per settle <<<"$crowd"
  echo "RTMP crowd: $addrs addresses x $per $how connections"
  crowd_start rtmp "$how" "$addrs" "$per" $((settle + 25)) "$settle"
  crowd_fresh "$addrs x $per $how RTMP connections" rtmp "$rtmp_base" 51
  crowd_fresh "$addrs x $per $how RTMP connections" web "$page_base" 54
  crowd_end
done

# Crowds from their first second: silent, a handshake begun at connect, slowloris and slow readers.
first_seconds_crowds rtmp "$rtmp_base"

# 5,000 anonymous connections don't wash the Admin's creation out of the program log.
python3 - "$E2E" <<'PY' >"$TEST_DIR/flood.out" 2>&1
import socket, sys, threading, time
sys.path.insert(0, sys.argv[1])
import rtmp_client as rc
t = time.time(); done = [0]; refused = [0]; lock = threading.Lock()
def client():   # ten at a time, well below the address's 128 sessions
    while time.time() - t < 150:
        with lock:
            if done[0] >= 5000:
                return
            done[0] += 1
        try:
            s = socket.create_connection((rc.HOST, rc.PORT), timeout=10)
            rc.handshake(s)
            s.sendall(rc.chunked(3, 20, rc.connect_body()))
            rc.Reader(s).messages(5)
            s.close()
        except Exception:
            with lock:
                done[0] -= 1; refused[0] += 1
            time.sleep(0.05)
threads = [threading.Thread(target=client) for _ in range(10)]
for th in threads: th.start()
for th in threads: th.join()
print(done[0], "connections in", round(time.time() - t, 1), "s,", refused[0], "refused")
PY
echo "flood: $(cat "$TEST_DIR/flood.out")"
wait_log "clients without credentials: " 30   # the count comes once the flood has been held back a while
curl -s "${A[@]}" --max-time 10 http://127.0.0.1/debuglog.txt >"$TEST_DIR/debuglog.txt"
echo "debuglog.txt: $(wc -c <"$TEST_DIR/debuglog.txt") bytes, $(grep -c 'RTMP accepted' "$TEST_DIR/debuglog.txt") accept lines"
check "5,000 RTMP connections were made" grep -q "^5000 connections" "$TEST_DIR/flood.out"
check "they leave the Admin's creation in debuglog.txt" grep -qF "user keeper created" "$TEST_DIR/debuglog.txt"
check "what was held back is counted" grep -qE "clients without credentials: [0-9]+ lines held back" "$TEST_DIR/debuglog.txt"
stop_app
finish
