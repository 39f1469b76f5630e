#!/usr/bin/env bash
# RTMP play judged with ffprobe/ffmpeg, VLC, GStreamer and a byte-level python player: a JPEG
# channel refused with its reason, both channels' H.264 at their sizes by the names VLC can play
# (the Live View pages' links), GStreamer's rtmp2src under gst-discoverer and playbin,
# AAC where the channel's RTMP audio is on and none where it is off, 10 s of video
# and audio recorded and decoded with timestamps from 0 up, the handshake and reply bytes, a bad
# C2, a silent peer, split, chunked and AMF3 commands, a push consumer that keeps its channel's
# encoder running with the AAC stream attached, prompt quit, and timestamps across a wrap of the
# 90 kHz counter.
source "$K7160_TESTLIB"

RTMP=rtmp://127.0.0.1:1935/live
URL=http://127.0.0.1
CLIENT="python3 $(dirname "$K7160_TESTLIB")/rtmp_client.py"
count_log() { grep -cF -- "$1" "$LOG" 2>/dev/null; }
wait_count() {   # TEXT N SECONDS: waits until more than N lines hold TEXT
  local i
  for i in $(seq 1 $(($3 * 10))); do [ "$(count_log "$1")" -gt "$2" ] && return 0; sleep 0.1; done
  return 1
}
client() {   # runs one client check group; its FAIL lines count as failures
  local out; out=$($CLIENT "$@" 2>&1); echo "$out"
  local n; n=$(grep -c '^FAIL' <<<"$out")
  FAILURES=$((FAILURES + n))
  [ "$n" -eq 0 ] && ! grep -q Traceback <<<"$out" || { grep -q Traceback <<<"$out" && fail "client $1 crashed"; }
}

start_app || finish
wait_log "RTMP server listening on port 1935" 20 || { fail "RTMP listener did not start"; finish; }
wait_log "httpd: started" 20 || fail "web server did not start"

# Channel B starts in JPEG, which no video message carries: the play is refused with its reason,
# and ffmpeg says so and exits rather than wait for ever.
check "channel B starts in JPEG" [ "$(curl -sg "$URL/Video[1].StreamMode")" = 3 ]
# At once by the appliance's own log: the session ends within seconds of the refusal, far
# from the 30 s an idle session is held, however long a busy machine took to get to the play.
t0=$(date +%s)
timeout 60 ffmpeg -v error -i "$RTMP/liveB" -t 2 -f null - 2>"$TEST_DIR/jpeg.err"; rc=$?
cat "$TEST_DIR/jpeg.err"
refused_ends() {
  awk '/ rtmp: play liveB refused/ && !r { r = $1 }
    r && / serverThread: exiting/ { d = $1 - r; ended = 1; exit }
    END { if (!r || !ended) { print "no refusal or no session end in the log"; exit 1 }
          printf "session ended %.2f s after the refusal, limit 5 s\n", d
          exit !(d < 5) }'
}
said=$(log_times | refused_ends); ended=$?
if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && [ "$ended" = 0 ]; then ok=pass; else ok=fail; fi
$ok "ffmpeg on the JPEG channel fails at once (exit $rc, $(($(date +%s) - t0)) s; $said)"
check "... naming the reason" grep -qF "channel B is set to MJPEG VES; RTMP carries H.264" "$TEST_DIR/jpeg.err"
check "the refusal is logged" grep -qF "rtmp: play liveB refused: channel B is set to MJPEG VES; RTMP carries H.264" "$LOG"

# Channel B as H.264 at 320x240 with its RTMP audio off, so the two channels differ.
curl -s -o /dev/null -H "Referer: /x.htm" --data-urlencode "Video[1].StreamMode=2" \
  --data-urlencode "Video[1].Width=320" --data-urlencode "Video[1].Height=240" \
  --data-urlencode "Video[1].RTMPAudio=0" --data-urlencode "Video[0].RTMPAudio=1" $URL/controls
for _ in $(seq 1 50); do [ "$(curl -sg "$URL/Video[1].Width")" = 320 ] && break; sleep 0.1; done
check "channel B's RTMP audio is off" [ "$(curl -sg "$URL/Video[1].RTMPAudio")" = 0 ]
sleep 2   # the save thread commits a second after the post

# 60 s: a busy machine's encoder can take long over its first keyframe.
probe() { timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels -of csv=p=0 "$RTMP/$1"; }
a=$(probe liveA); echo "channel A: $a"
check "ffprobe channel A: H.264 640x480" grep -q "^h264,video,640,480" <<<"$a"
check "ffprobe channel A: AAC 48 kHz stereo, as its RTMP audio says" grep -q "^aac,audio,48000,2" <<<"$a"
# Metadata stamped after the media's start comes out as a text track, which held VLC's clock.
check "ffprobe channel A: no stream besides these two" [ "$(wc -l <<<"$a")" -eq 2 ]
b=$(probe liveB); echo "channel B: $b"
check "ffprobe channel B: H.264 320x240" grep -q "^h264,video,320,240" <<<"$b"
check "ffprobe channel B: no audio with its RTMP audio off" bash -c "! grep -q ',audio' <<<'$b'"

# VLC as an unprivileged user, decoding to dummy outputs, plays channel A with picture and sound
# and channel B by its name without ".m3u8" (VLC takes any name ending so for a playlist); its
# statistics once it shows pictures and 10 s later. GStreamer plays channel A alongside.
# gst-elements: flvdemux h264parse avdec_h264 aacparse avdec_aac
chmod 755 "$TEST_DIR"
mkdir -p "$TEST_DIR/vlc"
chown nobody "$TEST_DIR/vlc"
vlc_stat() {   # NAME KEY: the first value above 0 in VLC's statistics (lines end in CR LF), and the last
  awk -F: -v k="$2" '$1 ~ "^\\| " k " *$" { gsub(/[ \r]/, "", $2); if (!first && $2 + 0 > 0) first = $2; last = $2 }
    END { print first + 0, last + 0 }' "$TEST_DIR/vlc-$1.log" 2>/dev/null
}
vlc_play() {   # NAME [URL]: VLC's log with its statistics and its stream info
  (for _ in $(seq 1 20); do
     sleep 1; echo stats; sleep 0.2
     [ "$(vlc_stat "$1" "frames displayed" | cut -d' ' -f1)" -gt 0 ] && break
   done
   sleep 10; echo stats; echo info; sleep 1; echo quit) |
    setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$TEST_DIR/vlc" \
      timeout 60 cvlc -I rc --rc-fake-tty -V dummy -A dummy --no-video-title-show "${2:-$RTMP/$1}" \
      >"$TEST_DIR/vlc-$1.log" 2>&1
  echo "VLC $1 exit $?"
}
# The addresses are the Live View pages' links, made as the pages' script makes them.
page_link() { curl -s "$URL/$1" | sed -n "s/.*data-scheme='rtmp' data-port='\([0-9]*\)' data-path='\([^']*\)'.*/rtmp:\/\/127.0.0.1:\1\2/p"; }
link_a=$(page_link rtmp_streama.htm); link_b=$(page_link rtmp_streamb.htm)
check "the Live View pages link $RTMP/liveA and liveB ($link_a, $link_b)" \
  [ "$link_a" = "$RTMP/liveA" -a "$link_b" = "$RTMP/liveB" ]
stops_a=$(grep -cF "videoA: fully stopped" "$LOG"); stops_b=$(grep -cF "videoB: fully stopped" "$LOG")
vlc_play liveA "$link_a" &
vlc_a=$!
vlc_play liveB "$link_b" &
vlc_b=$!
# 30 s: a busy machine takes a while to start GStreamer and connect.
timeout -s INT -k 5 30 gst-launch-1.0 -v rtmpsrc location="$RTMP/liveA" ! decodebin name=d \
  d. ! queue ! fakesink name=videosink silent=false d. ! queue ! fakesink name=audiosink silent=false \
  >"$TEST_DIR/gst.log" 2>&1
gst_v=$(grep -c "videosink:sink) (" "$TEST_DIR/gst.log"); gst_a=$(grep -c "audiosink:sink) (" "$TEST_DIR/gst.log")
echo "GStreamer: $gst_v pictures, $gst_a audio buffers in 30 s"

# GStreamer's own RTMP source, which playbin and gst-discoverer choose for rtmp://: it waits for the
# play's statuses and metadata on the stream the media come on, and gets nothing until then.
# gst-elements: rtmp2src playbin uridecodebin decodebin
timeout 40 gst-discoverer-1.0 -t 20 "$RTMP/liveA" >"$TEST_DIR/disc.log" 2>&1
grep -E "Analyzing|Done|timed out|video #|audio #|Width|Height|Channels|Sample rate" "$TEST_DIR/disc.log"
check "gst-discoverer finds H.264 640x480 in liveA" \
  bash -c "grep -q 'video #.*H.264' '$TEST_DIR/disc.log' && grep -q 'Width: 640' '$TEST_DIR/disc.log' &&
    grep -q 'Height: 480' '$TEST_DIR/disc.log'"
check "... and AAC 48 kHz stereo" \
  bash -c "grep -q 'audio #.*AAC' '$TEST_DIR/disc.log' && grep -q 'Sample rate: 48000' '$TEST_DIR/disc.log' &&
    grep -q 'Channels: 2' '$TEST_DIR/disc.log'"
# gst-launch pauses playbin whenever its buffer of this (not live) source runs low, so what reaches
# the sinks may be well under the stream's rate (38 to 290 pictures seen): pictures and sound
# arriving is what is judged.
timeout -s INT -k 5 30 gst-launch-1.0 -v playbin uri="$RTMP/liveA" flags=video+audio+native-video+native-audio \
  video-sink="fakesink name=videosink silent=false" audio-sink="fakesink name=audiosink silent=false" \
  >"$TEST_DIR/playbin.log" 2>&1
pb_v=$(grep -c "videosink:sink) (" "$TEST_DIR/playbin.log"); pb_a=$(grep -c "audiosink:sink) (" "$TEST_DIR/playbin.log")
echo "playbin (rtmp2src): $pb_v pictures, $pb_a audio buffers in 30 s"
check "playbin plays liveA with pictures and sound" [ "$pb_v" -ge 10 -a "$pb_a" -ge 50 ]
check "... from GStreamer's own RTMP source" grep -q "GstRtmp2Src" "$TEST_DIR/playbin.log"
wait $vlc_a $vlc_b
# What each encoder made a second over the players' run, by its own log once the run ended: a
# busy machine encodes fewer than the channel's rate, and the players are held against that.
enc_rate() {   # CHANNEL RUNS
  for _ in $(seq 1 200); do [ "$(grep -cF "video$1: fully stopped" "$LOG")" -gt "$2" ] && break; sleep 0.1; done
  sed -n "s/.*video$1: stopped \([0-9][0-9.e+-]*\) fps.*/\1/p" "$LOG" | sed -n "$(($2 + 1))p"
}
rate=$(enc_rate A "$stops_a"); rate_b=$(enc_rate B "$stops_b")
echo "encoders: channel A ${rate:-?} fps, channel B ${rate_b:-?} fps (channel rate $(curl -sg "$URL/Video[0].FrameRate"))"
# at_least GOT PER_SECOND RATE: GOT is at least PER_SECOND / 30 of RATE a second.
at_least() { awk -v g="$1" -v s="$2" -v r="${3:-0}" 'BEGIN { exit !(r > 0 && g >= s * r / 30) }'; }
# 12 s of which the start goes to connecting: 150 pictures at 30 a second.
gst_plays() { at_least "$gst_v" 150 "$rate" && [ "$gst_a" -ge 200 ]; }
check "GStreamer plays channel A's pictures and sound" gst_plays
read -r shown0 shown1 < <(vlc_stat liveA "frames displayed")
read -r played0 played1 < <(vlc_stat liveA "buffers played")
read -r _ shown_b < <(vlc_stat liveB "frames displayed")
echo "VLC liveA: frames displayed $shown0 -> $shown1, audio buffers played $played0 -> $played1 (channel rate $rate);" \
  "liveB: $shown_b frames displayed"
if ! at_least $((shown1 - shown0)) 250 "$rate" || ! at_least "$shown_b" 90 "$rate_b"; then
  echo "---- VLC's logs (last 10 lines each) ----"; tail -n 10 "$TEST_DIR"/vlc-live?.log
fi
check "VLC shows channel A's pictures at the channel's rate over 10 s" at_least $((shown1 - shown0)) 250 "$rate"
# 48 kHz in frames of 1024 samples: about 47 a second.
check "... and plays its sound" [ $((played1 - played0)) -ge 400 ]
check "... at 640x480" grep -q "Video resolution: 640x480" "$TEST_DIR/vlc-liveA.log"
check "VLC shows channel B (liveB) at 320x240, without sound" \
  bash -c "awk 'BEGIN { exit !($shown_b >= 3 * ${rate_b:-0} && ${rate_b:-0} > 0) }' && grep -q 'Video resolution: 320x240' '$TEST_DIR/vlc-liveB.log' &&
    ! grep -q 'Type: Audio' '$TEST_DIR/vlc-liveB.log'"

# 10 s of video and audio recorded as they arrive, then decoded frame by frame.
stops_a=$(grep -cF "videoA: fully stopped" "$LOG")
timeout 90 ffmpeg -v error -i "$RTMP/liveA" -t 10 -map 0:v -map 0:a -c copy -f flv "$TEST_DIR/rec.flv" 2>"$TEST_DIR/rec.err"
cat "$TEST_DIR/rec.err"
packets_of() {   # FILE: "type,pts" per packet in file order
  timeout 60 ffprobe -v error -show_entries packet=codec_type,pts -of csv=p=0 "$1"
}
packets_of "$TEST_DIR/rec.flv" >"$TEST_DIR/all.pts"
grep '^video,' "$TEST_DIR/all.pts" | cut -d, -f2 >"$TEST_DIR/pts"
grep '^audio,' "$TEST_DIR/all.pts" | cut -d, -f2 >"$TEST_DIR/apts"
packets=$(wc -l <"$TEST_DIR/pts"); apackets=$(wc -l <"$TEST_DIR/apts")
timeout 60 ffmpeg -v error -i "$TEST_DIR/rec.flv" -map 0:v -map 0:a -f framemd5 "$TEST_DIR/rec.md5" 2>"$TEST_DIR/dec.err"
frames=$(grep -c '^0,' "$TEST_DIR/rec.md5"); distinct=$(grep '^0,' "$TEST_DIR/rec.md5" | awk -F, '{print $6}' | sort -u | wc -l)
aframes=$(grep -c '^1,' "$TEST_DIR/rec.md5")
echo "recorded packets=$packets decoded=$frames distinct=$distinct audio packets=$apackets decoded=$aframes"
echo "first packets: $(head -4 "$TEST_DIR/all.pts" | tr '\n' ' ')"; cat "$TEST_DIR/dec.err"
rate=$(enc_rate A "$stops_a"); echo "encoder ${rate:-?} fps"
# 250 of the 300 pictures of 10 s at 30 a second, of what the encoder made a second.
check "10 s hold at least 250 pictures" at_least "$packets" 250 "$rate"
check "every picture decodes without a message" [ "$frames" -eq "$packets" -a ! -s "$TEST_DIR/dec.err" -a ! -s "$TEST_DIR/rec.err" ]
check "the picture moves" [ "$distinct" -ge $((frames / 2)) ]
# 48 kHz in frames of 1024 samples: about 47 a second.
check "10 s hold at least 420 AAC frames, every one decoded" [ "$apackets" -ge 420 -a "$aframes" -eq "$apackets" ]
check "timestamps start at 0" [ "$(cut -d, -f2 "$TEST_DIR/all.pts" | sort -n | head -1)" = 0 ]
# Audio up to 9600 ticks (107 ms) older than the first picture goes out before it.
check "the first picture within 107 ms of the start" [ "$(head -1 "$TEST_DIR/pts")" -le 107 ]
check "picture timestamps rise" awk 'NR > 1 && $1 <= prev { exit 1 } { prev = $1 }' "$TEST_DIR/pts"
# Two frames may share a stamp (one held back to the picture before it), never go back.
check "audio timestamps rise" awk 'NR > 1 && $1 < prev { exit 1 } { prev = $1 } END { exit !(prev >= 9000) }' "$TEST_DIR/apts"
check "audio keeps pace with the pictures" \
  [ $(( $(tail -1 "$TEST_DIR/apts") - $(tail -1 "$TEST_DIR/pts") )) -ge -200 -a $(( $(tail -1 "$TEST_DIR/apts") - $(tail -1 "$TEST_DIR/pts") )) -le 200 ]

# A second player joining in the middle of a GOP decodes from its first picture on. The decoded
# pictures keep the stream's own millisecond stamps: ffmpeg's output otherwise counts in a frame
# rate it guesses from its first packets, and on a busy machine it once guessed some 20 a second
# and complained of its own stamps colliding.
stops_a=$(grep -cF "videoA: fully stopped" "$LOG")
KEEP_STAMPS=(-fps_mode passthrough -enc_time_base -1)
timeout 30 ffmpeg -v error -i "$RTMP/streamA.m3u8" -t 6 "${KEEP_STAMPS[@]}" -f null - 2>"$TEST_DIR/first.err" &
first=$!
sleep 1.5
timeout 30 ffmpeg -v error -i "$RTMP/streamA.m3u8" -t 3 "${KEEP_STAMPS[@]}" -f framemd5 "$TEST_DIR/join.md5" \
  2>"$TEST_DIR/join.err"
wait $first
rate=$(enc_rate A "$stops_a")
joined=$(grep -c '^0,' "$TEST_DIR/join.md5"); echo "joined player frames=$joined, encoder ${rate:-?} fps"
cat "$TEST_DIR/join.err" "$TEST_DIR/first.err"
# 80 of the 90 pictures of 3 s at 30 a second.
joined_clean() { at_least "$joined" 80 "$rate" && [ ! -s "$TEST_DIR/join.err" -a ! -s "$TEST_DIR/first.err" ]; }
check "a player joining mid-GOP decodes without a message" joined_clean

# Six players at once: each decodes cleanly, and where their recordings overlap every one holds
# the same packets as the first, none missing.
pids=""
stops_a=$(grep -cF "videoA: fully stopped" "$LOG")
for i in 1 2 3 4 5 6; do
  timeout 30 ffmpeg -v error -i "$RTMP/streamA.m3u8" -t 5 -map 0:v -c copy -f framecrc "$TEST_DIR/many$i.crc" \
    2>"$TEST_DIR/many$i.err" &
  pids="$pids $!"
done
wait $pids
cat "$TEST_DIR"/many*.err
rate=$(enc_rate A "$stops_a")
many=$(RATE="${rate:-0}" python3 - "$TEST_DIR"/many*.crc <<'PY'
import os, sys
# Size and checksum of the packet itself (side data, as on a first packet, follows them).
lists = [[",".join(x.strip() for x in l.split(",")[4:6]) for l in open(f) if not l.startswith("#")] for f in sys.argv[1:]]
ref, bad = lists[0], 0
for other in lists[1:]:
    # Line the two up at the later start, then they must agree packet for packet.
    a, b = (ref, other) if other and other[0] in ref else (other, ref)
    at = a.index(b[0]) if b and b[0] in a else -1
    n = min(len(a) - at, len(b)) if at >= 0 else 0
    # 60 at 30 pictures a second, fewer where a busy machine encoded fewer.
    if at < 0 or n < 60 * float(os.environ["RATE"]) / 30 or a[at:at + n] != b[:n]:
        bad += 1
print("players=%d packets_min=%d disagreeing=%d" % (len(lists), min(map(len, lists)), bad))
PY
)
echo "six players: $many, encoder ${rate:-?} fps"
# 100 of the 150 pictures of 5 s at 30 a second.
check "six players at once each get 5 s of pictures, the same packets" \
  awk -v r="${rate:-0}" '{ split($2, p, "="); split($3, d, "=") }
    END { exit !($1 == "players=6" && r > 0 && p[2] >= 100 * r / 30 && d[2] == 0) }' <<<"$many"
check "six players at once: no player reports an error" bash -c "! cat '$TEST_DIR'/many*.err | grep -q ."

# The bytes, through a player of our own.
client play streamA.m3u8 640 480 1
client play liveB.m3u8 320 240 0
errs=$(count_log "RTMP handshake error -3")
client bad-c2
check "the bad C2 is logged as error -3" wait_count "RTMP handshake error -3" "$errs" 3
client c0-only
client commands

# ---- Stamps on one chunk stream never go back ----
# The play's statuses and metadata come on the audio's chunk stream before its media: stamped on
# the session clock ahead of the media's 0, rtmp2src warns of a regression on every play and
# shifts its clock.
# gst-elements: rtmp2src fakesink
stamps_block() {
  local stops got regressions
  stops=$(count_log "videoA: fully stopped")
  GST_DEBUG='*rtmp*:4' GST_DEBUG_NO_COLOR=1 timeout -s INT -k 5 15 gst-launch-1.0 -v \
    rtmp2src location="$RTMP/liveA" ! fakesink name=sink silent=false >"$TEST_DIR/stamps.log" 2>&1
  # The channel's encoder stops after its last player: what follows counts its stops.
  wait_count "videoA: fully stopped" "$stops" 10
  got=$(grep -c "sink:sink) (" "$TEST_DIR/stamps.log"); regressions=$(grep -c "Timestamp regression" "$TEST_DIR/stamps.log")
  echo "rtmp2src: $got buffers, $regressions timestamp regressions"; grep -m 3 "Timestamp regression" "$TEST_DIR/stamps.log"
  check "rtmp2src gets liveA's messages" [ "$got" -ge 30 ]
  check "... and no stamp goes back on a chunk stream" [ "$regressions" = 0 ]
}
stamps_block

# A push consumer with start mode 1 keeps channel A's encoder running with no connection made.
stops=$(count_log "videoA: fully stopped")
$CLIENT no-connection 19350 6 >"$TEST_DIR/push.out" 2>&1 &
listener=$!
sleep 0.5
curl -s -o /dev/null -H "Referer: /x.htm" --data-urlencode "RTMP[0].URL=rtmp://127.0.0.1:19350/live/push" \
  --data-urlencode "RTMP[0].StartMode=1" $URL/controls
check "push consumer started" wait_log "rtmpA: attached to stream" 10
check "it names its URL only" grep -qF "streaming to rtmp://127.0.0.1:19350/live/push" "$LOG"
check "it takes the AAC stream along with channel A's pictures" awk '/streaming to rtmp:\/\/127.0.0.1:19350/ { on = 1 }
  on && /stream2 attach strmid=5/ { aac = 1 } on && /rtmpA: attached to stream/ { exit !aac } END { if (!on) exit 1 }' "$LOG"
wait $listener; cat "$TEST_DIR/push.out"
check "no connection leaves for the push URL" grep -q "^ok: no connection" "$TEST_DIR/push.out"
check "channel A's encoder keeps running" [ "$(count_log "videoA: fully stopped")" -eq "$stops" ]
curl -s -o /dev/null -H "Referer: /x.htm" --data-urlencode "RTMP[0].StartMode=0" $URL/controls
check "start mode 0 stops it and the encoder with it" wait_count "videoA: fully stopped" "$stops" 10

check "the accepted connection's local address is logged" \
  grep -q "RTMP accepted connection from 127.0.0.1:[0-9]* to 127.0.0.1:1935" "$LOG"

# A quit ends an idle session and a playing one at once.
$CLIENT hold >"$TEST_DIR/hold.out" 2>&1 &
holder=$!
timeout 60 ffmpeg -v error -i "$RTMP/streamA.m3u8" -f null - 2>/dev/null &
player=$!
for _ in $(seq 1 50); do grep -q holding "$TEST_DIR/hold.out" && break; sleep 0.1; done
sleep 2
t0=$(date +%s%N)
stop_app
dt=$((($(date +%s%N) - t0) / 1000000)); echo "stop with two sessions took $dt ms"
# By the appliance's own log: from quit, both sessions end within two seconds of the slowest
# other thread's arrival at the shutdown (the listener looks at quit once a second and then ends
# its sessions; a busy machine slows them all), far from the idle and send limits.
log_check "a quit ends an idle and a playing session with the other threads" '
  / global set quit/ && !q { q = $1 }
  q && / myRendezvousCleanup: / && !/ myRendezvousCleanup: rtmpC$/ && $1 - q > o { o = $1 - q }
  q && / serverThread: exiting/ { s = $1 - q; n++ }
  END { if (!q || n < 2) { printf "%d session end(s) after quit in the log, 2 wanted\n", n; exit 1 }
        printf "sessions out %.2f s after quit, limit %.2f s (the slowest other thread in after %.2f s, + 2 s)\n", s, o + 2, o
        exit !(s <= o + 2) }'
wait $holder $player 2>/dev/null
check "appliance exits cleanly" [ "${APP_STATUS:-1}" = 0 ]
check "every session thread ended" [ "$(count_log "serverThread: started")" = "$(count_log "serverThread: exiting")" ]

# Across a wrap of the 90 kHz counter (about 8 s after start) the timestamps go on rising.
mv "$LOG" "$LOG.first"
t_app=$(date +%s)
start_app PLATFORM_CLOCK90K_START=$((0xFFFFFFFF - 90000 * 8)) || finish
wait_log "RTMP server listening on port 1935" 20 || fail "RTMP listener did not start again"
t0=$(date +%s)
timeout 40 ffmpeg -v error -i "$RTMP/streamA.m3u8" -t 10 -map 0:v -map 0:a -c copy -f flv "$TEST_DIR/wrap.flv" 2>"$TEST_DIR/wrap.err"
t1=$(date +%s)
packets_of "$TEST_DIR/wrap.flv" >"$TEST_DIR/wrap.all"
grep '^video,' "$TEST_DIR/wrap.all" | cut -d, -f2 >"$TEST_DIR/wrap.pts"
grep '^audio,' "$TEST_DIR/wrap.all" | cut -d, -f2 >"$TEST_DIR/wrap.apts"
echo "across the wrap: $(wc -l <"$TEST_DIR/wrap.pts") pictures, last pts $(tail -1 "$TEST_DIR/wrap.pts");" \
  "$(wc -l <"$TEST_DIR/wrap.apts") AAC frames, last pts $(tail -1 "$TEST_DIR/wrap.apts")"; cat "$TEST_DIR/wrap.err"
check "the counter wrapped during the recording" [ $((t0 - t_app)) -lt 8 -a $((t1 - t_app)) -gt 9 ]
check "timestamps across the wrap start at 0" [ "$(cut -d, -f2 "$TEST_DIR/wrap.all" | sort -n | head -1)" = 0 ]
check "picture timestamps across the wrap rise to about 10 s" \
  awk 'NR == 1 && $1 > 107 { exit 1 } NR > 1 && $1 <= prev { exit 1 } { prev = $1 } END { exit !(NR >= 250 && prev >= 9000) }' "$TEST_DIR/wrap.pts"
check "audio timestamps across the wrap rise to about 10 s" \
  awk 'NR > 1 && $1 < prev { exit 1 } { prev = $1 } END { exit !(NR >= 420 && prev >= 9000) }' "$TEST_DIR/wrap.apts"
stop_app
finish
