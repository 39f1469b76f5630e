#!/usr/bin/env bash
# The web server against a hostile client on the network: a page under another name that resolves
# to the device (DNS rebinding), multipart parts without a name, sizes the encoders refuse, NUL
# bytes inside values, the logs and forged log lines, anonymous floods of log lines, flash writes
# and processes, redirects to other hosts, POSTs where none is taken, idle or trickling
# connections from one address, nine addresses holding every connection with stream readers,
# silent and trickling connections, and crowds of many addresses beside a browser, an HLS reader
# and an upload. After each the appliance serves on,
# and the settings are unchanged where they must be.
source "$K7160_TESTLIB"

URL=http://127.0.0.1
code() { curl -sg -o /dev/null -w '%{http_code}' "$@"; }
alive() { kill -0 "$APP_PID" 2>/dev/null && [ "$(code --max-time 5 $URL/)" = 303 ]; }
count_log() { grep -cF -- "$1" "$LOG" 2>/dev/null; }
value() { curl -sg --max-time 5 "$@"; }

# A multipart body whose parts are "name=value" or "=value" (no name= at all).
multipart() {   # URL PART...
  local url=$1; shift
  python3 - "$url" "$@" <<'PY'
import sys, urllib.request
parts = []
for p in sys.argv[2:]:
    name, _, value = p.partition("=")
    disp = 'form-data; name="%s"' % name if name else "form-data"
    parts.append("--XyZ\r\nContent-Disposition: %s\r\n\r\n%s\r\n" % (disp, value))
body = ("".join(parts) + "--XyZ--\r\n").encode()
req = urllib.request.Request(sys.argv[1], data=body, method="POST",
                             headers={"Content-Type": "multipart/form-data; boundary=XyZ", "Referer": "/back.htm"})
class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a): return None
try:
    r = urllib.request.build_opener(NoRedirect).open(req, timeout=10); print(r.status)
except urllib.error.HTTPError as e:
    print(e.code)
except Exception as e:
    print("no answer:", e)
PY
}

# Newest settings block in the flash file, rewritten by a python snippet (CRC-32/MPEG-2 kept right).
patch_flash() {   # PYTHON-STATEMENTS on `block` (a bytearray of the newest block)
  python3 - "$BOARD/dev/mtd0" "$1" <<'PY'
import struct, sys
path, code = sys.argv[1], sys.argv[2]
data = bytearray(open(path, 'rb').read())
def crc32_mpeg2(b):
    c = 0xFFFFFFFF
    for x in b:
        c ^= x << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c
for off in range(0x5E000, 0x1E000, -0x2000):
    size = struct.unpack_from('<I', data, off)[0]
    if size != 0xFFFFFFFF:
        break
else:
    sys.exit("no block")
block = bytearray(data[off:off + size])
exec(code)
block[4:8] = b'\0\0\0\0'
struct.pack_into('<I', block, 4, crc32_mpeg2(block))
data[off:off + size] = block
open(path, 'wb').write(data)
PY
}

# "dmesg" counts its runs: asking for dmesg.txt must not start a process each time.
mkdir -p "$TEST_DIR/bin"
printf '#!/bin/sh\necho run >>"%s"\necho "kernel: a line"\n' "$TEST_DIR/dmesg.runs" >"$TEST_DIR/bin/dmesg"
chmod +x "$TEST_DIR/bin/dmesg"
export PATH="$TEST_DIR/bin:$PATH"

start_app || finish
wait_log "httpd: started" 20 || { fail "web server did not start"; finish; }

# --- DNS rebinding: a page of another site whose name resolves to the device ---------------------
# On a fresh device the guest is Admin: under a name that is not the device's it has no rights.
EV=(-H "Host: evil.example")
check "config.txt under another name is challenged" [ "$(code "${EV[@]}" $URL/config.txt)" = 401 ]
check "a setting under another name is challenged" [ "$(code "${EV[@]}" "$URL/Video[0].GOPSize")" = 401 ]
check "the rebinding page's own post is challenged" [ "$(code "${EV[@]}" -H "Origin: http://evil.example" \
  -H "Referer: http://evil.example/x.htm" -d GOPSize=55 $URL/streamA_controls)" = 401 ]
check "... and creates no user" [ "$(code "${EV[@]}" --data-urlencode create_user_name=evil \
  --data-urlencode create_user_perm=5 --data-urlencode create_user_pass=evil1 $URL/controls)" = 401 ]
check "nothing changed" [ "$(value "$URL/Video[0].GOPSize")" != 55 -a -z "$(value "$URL/User[0].Name")" ]
check "the refusal is logged" grep -qF "for Host evil.example refused" "$LOG"
HOSTNAME_OF_DEVICE=$(value "$URL/NetworkHostname")
for host in "$HOSTNAME_OF_DEVICE" "$HOSTNAME_OF_DEVICE.local" "localhost:80" "[::1]" "127.0.0.1:80"; do
  check "the guest is served under $host" [ "$(code -H "Host: $host" "$URL/Video[0].GOPSize")" = 200 ]
done

# --- a multipart part without a name, unauthenticated, to every kind of form --------------------
for target in controls streamA_controls clear_log udpA_controls; do
  before=$(count_log "form part without a name skipped")
  got=$(multipart "$URL/$target" "=x" "=y" "GOPSize=31")
  check "nameless part to /$target is answered ($got)" [ "$got" = 303 ]
  check "nameless parts to /$target logged once" [ "$(count_log "form part without a name skipped")" = $((before + 1)) ]
done
check "named parts beside nameless ones still apply" [ "$(value "$URL/Video[0].GOPSize")" = 31 ]
sleep 1
check "still serving after nameless parts" alive

# --- sizes the encoders refuse are refused, Resolution included ---------------------------------
for kv in "Width=161" "Width=159" "Height=121" "Resolution=1x1" "Resolution=3x2" "Resolution=800x1" \
          "Resolution=161x121" "Resolution=100x600" "Resolution=640x100"; do
  curl -s -o /dev/null -H "Referer: /back.htm" -d "$kv" $URL/streamA_controls
  check "$kv refused, size unchanged" [ "$(value "$URL/Video[0].Resolution")" = 640x480 ]
done
check "refusal is logged with the setter's message" grep -qF "Video[0].Resolution: Invalid width" "$LOG"
curl -s -o /dev/null -H "Referer: /back.htm" -d "Resolution=352x288" $URL/streamB_controls
check "a size the encoders take is stored" [ "$(value "$URL/Video[1].Resolution")" = 352x288 ]

# --- NUL bytes inside values ----------------------------------------------------------------------
curl -s -o /dev/null -H "Referer: /x.htm" --data-urlencode "User[0].Name=admin" \
  --data-urlencode "User[0].Permission=5" --data-urlencode "User[0].Password=secret7" \
  --data-urlencode "GuestPermission=0" $URL/controls
A=(--basic -u admin:secret7)   # sent at once: a digest POST would first go unauthenticated
check "admin set up" [ "$(value "${A[@]}" "$URL/User[0].Name")" = admin ]
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d "User[0].Name=%00%00%00" $URL/controls
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d "GOPSize=45%00junk" $URL/streamA_controls
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d "User[1].Name=ev%00il" $URL/controls
check "NUL-only user name refused" [ "$(value "${A[@]}" "$URL/User[0].Name")" = admin ]
check "GOP size with a NUL refused" [ "$(value "${A[@]}" "$URL/Video[0].GOPSize")" = 31 ]
check "name with a NUL inside refused" [ -z "$(value "${A[@]}" "$URL/User[1].Name")" ]
check "NUL refusal logged" grep -qF "Video[0].GOPSize: Invalid value" "$LOG"
check "the guest is still refused" [ "$(code "$URL/GuestPermission")" = 401 ]
check "the admin works under any name" [ "$(code "${A[@]}" "${EV[@]}" "$URL/GuestPermission")" = 200 ]

# --- the logs need Admin; a user name can't forge log lines --------------------------------------
for page in log.txt debuglog.txt dmesg.txt; do
  check "the guest is challenged for $page" [ "$(code "$URL/$page")" = 401 ]
  check "the admin reads $page" [ "$(code "${A[@]}" "$URL/$page")" = 200 ]
done
out=$(curl -s -w '\n%{http_code}' "${A[@]}" --data-urlencode $'create_user_name=ev\n[ 1.0] forged' \
      --data-urlencode create_user_perm=1 --data-urlencode create_user_pass=pw3 $URL/controls)
check "a user name with a line break is refused (${out##*$'\n'})" [ "${out##*$'\n'}" = 400 ]
check "... saying why" grep -qF "control character" <<<"$out"
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" --data-urlencode $'User[1].Name=a\tb' $URL/controls
check "a user name with a tab is not stored" [ -z "$(value "${A[@]}" "$URL/User[1].Name")" ]
for name in $'a\xc2\x85b' $'a\xe2\x80\xa8b' $'a\xe2\x80\xa9b'; do
  out=$(curl -s "${A[@]}" --data-urlencode "create_user_name=$name" --data-urlencode create_user_perm=1 \
        --data-urlencode create_user_pass=pw3 $URL/controls)
  check "a user name with C1 or a line separator is refused ($(od -An -tx1 <<<"$name" | tr -d ' '))" \
    grep -qF "control character" <<<"$out"
done
# Raw C1 bytes, also after a lead byte that seems to take them in: not UTF-8.
for name in $'a\x85b' $'a\x9b2J' $'a\xe0\x9b\x9bb' $'a\xf8\x85\x85b' $'a\xf5\x9b\x9b2J'; do
  out=$(curl -s "${A[@]}" --data-urlencode "create_user_name=$name" --data-urlencode create_user_perm=1 \
        --data-urlencode create_user_pass=pw3 $URL/controls)
  check "a user name that is not UTF-8 is refused ($(od -An -tx1 <<<"$name" | tr -d ' '))" \
    grep -qF "not UTF-8" <<<"$out"
done

# --- what a client sends can't forge a log line: the writer escapes every line -------------------
curl -s -o /dev/null "${A[@]}" --data-urlencode create_user_name=keeper --data-urlencode create_user_perm=5 \
  --data-urlencode create_user_pass=keeper7 $URL/controls
check "the Admin's creation is logged" grep -qF "user keeper created" "$LOG"
curl -s -o /dev/null "${A[@]}" --data-urlencode create_user_name=watcher --data-urlencode create_user_perm=1 \
  --data-urlencode create_user_pass=watch7 $URL/controls
W=(--basic -u watcher:watch7)
check "a Stream View user is made" [ "$(code "${W[@]}" "$URL/index.htm")" = 200 ]
# Values that reach the log through lines no caller escapes.
CTL=$'\r\n[ 1.000000] root: forged\x1b[2J\x07\x08\x7f\t\xc2\x85\xe2\x80\xa8\x85\x9b'
for kv in "Recording.Filename=rec$CTL" "RTMP[0].URL=rtmp://127.0.0.1/live/x$CTL" "User[9].Delete=x$CTL" \
          "NetworkTimeServer=127.0.0.1$CTL"; do
  curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" --data-urlencode "$kv" $URL/controls
done
# raw_get HOST PATH: one GET as raw bytes.
raw_get() { python3 - "$@" <<'PY'
import socket, sys
s = socket.create_connection(('127.0.0.1', 80), timeout=10)
s.sendall(b'GET ' + sys.argv[2].encode() + b' HTTP/1.1\r\nHost: ' + sys.argv[1].encode('latin-1') + b'\r\nConnection: close\r\n\r\n')
while s.recv(65536):
    pass
PY
}
raw_get $'evil.example\x1b[2J\x08\x08' '/x%0a[ 1.000000] root: forged'
raw_get 127.0.0.1 '/gone%0d%0a[ 1.000000] root: forged%c2%85x%e2%80%a8y.htm'
value "${A[@]}" "$URL/debuglog.txt" >"$TEST_DIR/debuglog.txt"
# Nothing in a log but UTF-8 without control characters, besides each line's end.
clean_log() { python3 - "$1" <<'PY'
import sys, unicodedata
data = open(sys.argv[1], 'rb').read()
try:
    text = data.decode('utf-8')
except UnicodeDecodeError as e:
    sys.exit('not UTF-8 at %d: %r' % (e.start, data[max(0, e.start - 60):e.start + 8]))
bad = [(i, text[max(0, i - 60):i + 4]) for i, c in enumerate(text)
       if c != '\n' and (unicodedata.category(c) == 'Cc' or c in '\u2028\u2029')]
sys.exit('%d control characters, first %r' % (len(bad), bad[0]) if bad else 0)
PY
}
check "the user's deletion value is logged escaped" \
  grep -qF 'value=x\x0d\x0a[ 1.000000] root: forged\x1b[2J\x07\x08\x7f\x09\xc2\x85\xe2\x80\xa8\x85\x9b' "$TEST_DIR/debuglog.txt"
check "no client began a line of its own" [ "$(grep -c '^\[ 1.000000\] root: forged' "$TEST_DIR/debuglog.txt")" = 0 ]
check "the URL's line break is shown escaped" grep -qF '/x\x0a[ 1.000000] root: forged for Host' "$TEST_DIR/debuglog.txt"
check "so are CR, C1 and U+2028" grep -qF '/gone\x0d\x0a[ 1.000000] root: forged\xc2\x85x\xe2\x80\xa8y.htm not found' "$TEST_DIR/debuglog.txt"
check "escape and backspace in a Host reach no log" grep -qF "evil.example\x1b[2J\x08\x08 refused" "$TEST_DIR/debuglog.txt"
check "debuglog.txt holds no control character but line ends" clean_log "$TEST_DIR/debuglog.txt"
check "nor does the console" clean_log "$LOG"

# --- invisible and direction-changing characters reach no log raw ---------------------------------
# U+202E, U+2066, U+2069, U+200B, U+200F, U+061C, U+FEFF and U+00AD through a missing page's URL
# and an RTMP play name reach the console, debuglog.txt and the UDP log as escapes; a user name
# holding U+202E is refused. Before the floods below: both clients have no credentials.
hidden_chars() {
  local e2e listener out
  e2e=$(dirname "$K7160_TESTLIB")
  python3 - "$TEST_DIR/hidden_udp.bin" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 7160)); s.settimeout(0.2)
end = time.time() + 40
with open(sys.argv[1], "wb") as f:
    while time.time() < end:
        try:
            f.write(s.recv(65536) + b"\n"); f.flush()
        except socket.timeout:
            pass
PY
  listener=$!
  sleep 0.5
  curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d "LogUDPAddr=127.0.0.1" $URL/controls
  check "hidden characters: the UDP log is connected" wait_log "init_log_udp: connected" 15
  sleep 1
  raw_get 127.0.0.1 '/rlo%e2%80%aeiso%e2%81%a6x%e2%81%a9zw%e2%80%8brlm%e2%80%8falm%d8%9cbom%ef%bb%bfshy%c2%adgpj.htm'
  python3 - "$e2e" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import rtmp_client as rc
name = "liveB\u202e\u2066\u2069\u200b\u200f\u061c\ufeff\u00adAevil"
s, r = rc.play_name(name)
try:
    r.messages(2, 5)
except Exception:
    pass
PY
  out=$(curl -s "${A[@]}" --data-urlencode $'create_user_name=adm\xe2\x80\xaenimda' --data-urlencode create_user_perm=1 \
        --data-urlencode create_user_pass=pw3 $URL/controls)
  check "hidden characters: a user name holding U+202E is refused, saying why" grep -qF "an invisible one" <<<"$out"
  local url='/rlo\xe2\x80\xaeiso\xe2\x81\xa6x\xe2\x81\xa9zw\xe2\x80\x8brlm\xe2\x80\x8falm\xd8\x9cbom\xef\xbb\xbfshy\xc2\xadgpj.htm not found'
  local play='liveB\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8b\xe2\x80\x8f\xd8\x9c\xef\xbb\xbf\xc2\xadAevil'
  wait_log "$play" 10
  sleep 1   # the UDP log's datagrams of these lines
  curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d "LogUDPAddr=0.0.0.0" $URL/controls
  kill $listener 2>/dev/null; wait $listener 2>/dev/null
  value "${A[@]}" "$URL/debuglog.txt" >"$TEST_DIR/hidden_debuglog.txt"
  local f where
  for f in "$LOG" "$TEST_DIR/hidden_debuglog.txt" "$TEST_DIR/hidden_udp.bin"; do
    where=$(basename "$f")
    check "hidden characters: the 404 URL is escaped in $where" grep -qF -- "$url" "$f"
    check "hidden characters: the RTMP play name is escaped in $where" grep -qF -- "$play" "$f"
    check "hidden characters: none reaches $where raw" python3 - "$f" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
found = [c for c in "\u202e\u2066\u2069\u200b\u200f\u061c\ufeff\u00ad" if c.encode() in data]
sys.exit("raw: " + " ".join("U+%04X" % ord(c) for c in found) if found else 0)
PY
  done
}
hidden_chars

# --- floods by clients without credentials and by a Stream View user don't wash the log out ------
# COUNT requests for PATH under HOST, each on a connection of its own, as raw bytes; a stream's
# answer is left after its head. METHOD and an Authorization header may be given.
http_flood() {   # COUNT HOST PATH [METHOD [AUTHORIZATION]]
  python3 - "$@" <<'PY'
import socket, sys, time
n, host, path = int(sys.argv[1]), sys.argv[2].encode('latin-1'), sys.argv[3].encode()
method = (sys.argv[4] if len(sys.argv) > 4 else 'GET').encode()
auth = b'Authorization: ' + sys.argv[5].encode() + b'\r\n' if len(sys.argv) > 5 else b''
body = b'GOPSize=45' if method == b'POST' else b''
extra = b'Content-Type: application/x-www-form-urlencoded\r\nReferer: /x.htm\r\nContent-Length: %d\r\n' % len(body) if body else b''
# A stream's answer is left after its head. A connection closed unanswered (the address holds all
# it may while the server has not yet seen the streams left) is tried again a little later.
codes = {}; t = time.time(); again = 0
stream = path.endswith(b'.ts')
while sum(codes.values()) < n and time.time() - t < 60:
    data = b''
    try:
        s = socket.create_connection(('127.0.0.1', 80), timeout=10)
        s.sendall(method + b' ' + path + b' HTTP/1.1\r\nHost: ' + host + b'\r\n' + auth + extra + b'Connection: close\r\n\r\n' + body)
        while not stream or b'\r\n\r\n' not in data:
            d = s.recv(65536)
            if not d:
                break
            data += d
        s.close()
    except OSError:
        pass
    if not data:
        again += 1
        time.sleep(0.02)
        continue
    code = data[9:12].decode()
    codes[code] = codes.get(code, 0) + 1
print(sum(codes.values()), 'requests in', round(time.time() - t, 1), 's, answers', codes, 'tried again', again)
PY
}
WA="Basic $(printf watcher:watch7 | base64)"
echo "foreign Host: $(http_flood 3000 evil.example /x)"
echo "unknown URL: $(http_flood 3000 127.0.0.1 /gone.htm)"
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d GuestPermission=5 $URL/controls
echo "unknown URL while the guest is Admin: $(http_flood 3000 127.0.0.1 /gone-too.htm)"
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d GuestPermission=0 $URL/controls
echo "the guest's /streamA_controls: $(http_flood 3000 127.0.0.1 /streamA_controls)"
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d GuestPermission=1 $URL/controls
echo "the guest's /streamB.h264: $(http_flood 3000 127.0.0.1 /streamB.h264)"
out=$(http_flood 600 127.0.0.1 /streamA.ts); echo "the guest's /streamA.ts: $out"
check "the guest's streams were attached" grep -qE "^600 requests .*'200': 600" <<<"$out"
curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d GuestPermission=0 $URL/controls
echo "the user's missing page: $(http_flood 3000 127.0.0.1 /missing.htm GET "$WA")"
echo "the user's refused POSTs: $(http_flood 3000 127.0.0.1 /streamA_controls POST "$WA")"
wait_log "clients without credentials: " 30   # the count comes once the flood has been held back a while
wait_log "user watcher: " 30
value "${A[@]}" "$URL/debuglog.txt" >"$TEST_DIR/debuglog.txt"
echo "debuglog.txt: $(wc -c <"$TEST_DIR/debuglog.txt") bytes; $(grep -c 'for Host evil' "$TEST_DIR/debuglog.txt") foreign-Host lines, $(grep -c 'not found' "$TEST_DIR/debuglog.txt") not-found lines"
check "21,600 requests leave the Admin's creation in debuglog.txt" grep -qF "user keeper created" "$TEST_DIR/debuglog.txt"
check "what was held back from clients without credentials is counted" \
  grep -qE "clients without credentials: [0-9]+ lines held back" "$TEST_DIR/debuglog.txt"
check "what was held back from the user is counted" grep -qE "user watcher: [0-9]+ lines held back" "$TEST_DIR/debuglog.txt"
check "still serving after the floods" alive
for n in 0 1 2 3 4 5 6 7 8 9; do   # the slots stay as the sections below expect them
  case "$(value "${A[@]}" "$URL/User[$n].Name")" in keeper|watcher) ;; *) continue ;; esac
    curl -s -o /dev/null "${A[@]}" -H "Referer: /x.htm" -d "User[$n].Delete=1" $URL/controls
done

# --- anonymous requests don't write to flash; dmesg is not run per request -------------------------
# records: access-log records in the flash file.
records() {
  python3 - "$BOARD/dev/mtd0" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()[0x820000:0x860000]
print(sum(1 for o in range(0, len(d), 64) if struct.unpack_from('<I', d, o)[0] != 0xFFFFFFFF))
PY
}
curl -s -o /dev/null "${A[@]}" "$URL/login.htm"
before=$(records)
flood=$(python3 - <<'PY'
import http.client, time
c = http.client.HTTPConnection('127.0.0.1', 80, timeout=5); n = 0; t = time.time()
while n < 3000 and time.time() - t < 20:
    c.request('GET', '/logout.htm'); r = c.getresponse(); r.read(); n += 1
print(n, round(time.time() - t, 1))
PY
)
after=$(records)
echo "anonymous logouts (count, seconds): $flood; access-log records before $before, after $after"
check "the access log holds the admin's login" [ "$before" -ge 1 ]
check "3,000 anonymous logouts wrote nothing to flash" [ "$after" = "$before" ]
check "the admin's login is still listed" grep -qE 'admin +LOGIN' <(value "${A[@]}" "$URL/log.txt")
check "no guest logout is listed" [ -z "$(value "${A[@]}" "$URL/log.txt" | grep -F 'Guest')" ]
curl -s -o /dev/null "${A[@]}" "$URL/logout.htm"
check "the admin's own logout is recorded once" [ "$(records)" = $((before + 1)) ]
: >"$TEST_DIR/dmesg.runs"
t0=$(date +%s%N)
for _ in $(seq 1 100); do curl -s -o /dev/null "${A[@]}" "$URL/dmesg.txt"; done
secs=$(( ($(date +%s%N) - t0) / 1000000000 + 1 ))
runs=$(wc -l <"$TEST_DIR/dmesg.runs")
echo "100 GETs of dmesg.txt in about $secs s started dmesg $runs time(s)"
check "dmesg runs at most once a second" [ "$runs" -ge 1 -a "$runs" -le $((secs + 1)) ]

# --- redirects only to a path on this device ---------------------------------------------------------
loc() { curl -s -o /dev/null -D - "$@" | tr -d '\r' | sed -n 's/^Location: //Ip'; }
check "redirect to another host falls back to the referer's path" \
  [ "$(loc "${A[@]}" -H "Referer: $URL/setup.htm" -d "redirect=http://other.host/" $URL/streamA_controls)" = /setup.htm ]
check "protocol-relative redirect falls back too" \
  [ "$(loc "${A[@]}" -H "Referer: $URL/setup.htm" -d "redirect=//other.host/x" $URL/controls)" = /setup.htm ]
check "a path on the device is followed" \
  [ "$(loc "${A[@]}" -d "redirect=/setup_streama.htm" $URL/streamA_controls)" = /setup_streama.htm ]
check "without a referer: 200, no Location" \
  [ "$(curl -s -o /dev/null -D - "${A[@]}" -d "redirect=http://other.host/" $URL/controls | grep -ciE '^(HTTP/1.1 200|Location:)')" = 1 ]
check "login page does not follow other hosts" \
  [ "$(loc "${A[@]}" "$URL/login.htm?a=verify&redirect=http://other.host/")" = /index.htm ]

# --- POST where the URL takes none ----------------------------------------------------------------------
for path in / /log.txt /streamA.h264 /debuglog.txt; do
  check "POST $path answered 405" [ "$(code "${A[@]}" -d x=1 "$URL$path")" = 405 ]
done
check "POST to an unknown page answered 404" [ "$(code -d x=1 "$URL/nothing_here.htm")" = 404 ]
check "refused POST logged" grep -qF "POST to /log.txt not allowed" "$LOG"
check "still serving after refused POSTs" alive

# === Cross-site requests, redirect targets, user creation, basic credentials =======================
# Each with the admin's credentials riding along, as a browser's would on another site's request.
gop() { value "${A[@]}" "$URL/Video[0].GOPSize"; }
EVIL=http://evil.example
check "a cross-site form post (Origin) is answered 403" \
  [ "$(code "${A[@]}" -H "Origin: $EVIL" -H "Referer: $EVIL/f.htm" -d GOPSize=77 $URL/streamA_controls)" = 403 ]
check "a cross-site post naming itself in the Referer only is answered 403" \
  [ "$(code "${A[@]}" -H "Referer: $EVIL/f.htm" -d GOPSize=77 $URL/streamA_controls)" = 403 ]
check "a post from an opaque origin (Origin: null) is answered 403" \
  [ "$(code "${A[@]}" -H "Origin: null" -d GOPSize=77 $URL/streamA_controls)" = 403 ]
check "a look-alike host is another host" \
  [ "$(code "${A[@]}" -H "Origin: http://127.0.0.1.evil.example" -d GOPSize=77 $URL/streamA_controls)" = 403 ]
check "the cross-site posts changed nothing" [ "$(gop)" = 31 ]
check "the refusal is logged" grep -qF "POST to /streamA_controls from another site (Origin: $EVIL) refused" "$LOG"
check "our own page's post passes" \
  [ "$(code "${A[@]}" -H "Origin: $URL" -H "Referer: $URL/setup_streama.htm" -d GOPSize=33 $URL/streamA_controls)" = 303 ]
check "... and applied" [ "$(gop)" = 33 ]
check "a script's post (neither header) passes" [ "$(code "${A[@]}" -d GOPSize=31 $URL/streamA_controls)" = 200 ]
check "... and applied" [ "$(gop)" = 31 ]
check "a GET of load_default_params is answered 405" [ "$(code "${A[@]}" "$URL/load_default_params")" = 405 ]
check "a cross-site POST of the defaults is answered 403" \
  [ "$(code "${A[@]}" -H "Origin: $EVIL" -d redirect=/ $URL/load_default_params)" = 403 ]
check "neither reset the device: the admin is still there" [ "$(value "${A[@]}" "$URL/User[0].Name")" = admin ]
setcookie=$(curl -s -o /dev/null -D - "${A[@]}" "$URL/login.htm?a=cookie" | tr -d '\r' | sed -n 's/^Set-Cookie: //Ip')
check "the login cookie is SameSite=Strict and HttpOnly ($setcookie)" \
  grep -qE '^Token=[0-9a-f]{16}; SameSite=Strict; HttpOnly$' <<<"$setcookie"

check "a redirect behind a blank is no Location" \
  [ "$(loc "${A[@]}" -H "Referer: $URL/setup.htm" --data-urlencode "redirect= //evil.example/" $URL/controls)" = /setup.htm ]
check "a redirect behind a tab is no Location" \
  [ "$(loc "${A[@]}" "$URL/logout.htm?redirect=%09//evil.example/")" = /index.htm ]
check "logout does not fall back to another site's Referer" \
  [ "$(loc "${A[@]}" -H "Referer: $EVIL/page.htm" "$URL/logout.htm")" = /index.htm ]
check "logout falls back to this device's page as a path" \
  [ "$(loc "${A[@]}" -H "Referer: $URL/setup_video.htm" "$URL/logout.htm")" = /setup_video.htm ]
check "the login challenge's refresh names no other site" \
  [ -z "$(curl -s -H "Referer: $EVIL/" "$URL/login.htm" | grep -F evil.example)" ]

# User creation: each refused form says why and fills no slot; a refused key stops the form.
users() { local n; for n in 0 1 2 3 4 5 6 7 8 9; do value "${A[@]}" "$URL/User[$n].Name"; echo; done | grep -c .; }
create() { curl -s -w '\n%{http_code}' "${A[@]}" "$@" $URL/controls; }
for perm in "" 0 6 9 abc; do
  out=$(create --data-urlencode create_user_name=nolevel --data-urlencode create_user_pass=pw1 \
        ${perm:+--data-urlencode create_user_perm=$perm})
  check "a new user with permission '${perm:-(none)}' is refused (${out##*$'\n'})" [ "${out##*$'\n'}" = 400 ]
  check "... saying why" grep -qE "no permission was given|not a level from 1 to 5" <<<"$out"
done
out=$(create --data-urlencode create_user_name=admin --data-urlencode create_user_perm=1 \
      --data-urlencode create_user_pass=pw2 --data-urlencode "Video[0].GOPSize=66")
check "a name in use is refused (${out##*$'\n'})" [ "${out##*$'\n'}" = 400 ] && check "... saying so" grep -qF "already in use" <<<"$out"
check "the refused key stopped the rest of the form" [ "$(gop)" = 31 ]
check "no slot was filled by the refused forms" [ "$(users)" = 1 ]
check "the admin's password is the old one" [ "$(code "${A[@]}" "$URL/GuestPermission")" = 200 ]
check "a proper new user is created" [ "$(create --data-urlencode create_user_name=viewer --data-urlencode create_user_perm=1 \
  --data-urlencode create_user_pass=viewpw | tail -n 1)" = 200 ]
check "... at the level asked" [ "$(value "${A[@]}" "$URL/User[1].Permission")" = 1 ]

# Basic credentials are compared whole: a NUL and more after the right password is refused.
basic() { printf "$1" | base64 -w0; }
check "basic with the exact password is accepted" \
  [ "$(code -H "Authorization: Basic $(basic 'admin:secret7')" "$URL/GuestPermission")" = 200 ]
check "basic with the password, a NUL and more is refused" \
  [ "$(code -H "Authorization: Basic $(basic 'admin:secret7\0junk')" "$URL/GuestPermission")" = 401 ]
check "basic with a NUL inside the name is refused" \
  [ "$(code -H "Authorization: Basic $(basic 'admin\0x:secret7')" "$URL/GuestPermission")" = 401 ]
check "still serving after the cross-site and credential cases" alive
# === end of the cross-site, redirect, user and credential cases ====================================

# --- one user asking for the login pages over and over --------------------------------------------
# 10,000 GETs of login.htm and logout.htm with a Stream View user's basic credentials, then 300
# logins and logouts of that user that each start and end a cookie session: a few records a
# minute, so no erase, and the admin's records stay.
admin_before=$(value "${A[@]}" "$URL/log.txt" | grep -cE 'admin +LOG')
before=$(records)
flood=$(python3 - <<'PY'
import base64, http.client, time
auth = {'Authorization': 'Basic ' + base64.b64encode(b'viewer:viewpw').decode()}
c = http.client.HTTPConnection('127.0.0.1', 80, timeout=10); t = time.time(); codes = {}
def get(path, headers):
    c.request('GET', path, headers=headers); r = c.getresponse(); r.read()
    codes[r.status] = codes.get(r.status, 0) + 1
    return r
for n in range(10000):
    get('/logout.htm' if n % 2 else '/login.htm', auth)
flood = time.time() - t
r = get('/login.htm?a=cookie', auth)
cookie = {'Cookie': r.getheader('Set-Cookie').split(';')[0]}
cycles = 0
for n in range(300):
    get('/logout.htm', cookie)
    if get('/login.htm', dict(auth, **cookie)).status == 401 and get('/login.htm', dict(auth, **cookie)).status == 303:
        cycles += 1
print(round(flood, 1), cycles, round(time.time() - t, 1), ' '.join('%d:%d' % kv for kv in sorted(codes.items())))
PY
)
after=$(records)
read flood_s cycles total_s codes <<<"$flood"
echo "viewer: 10,000 GETs in $flood_s s, $cycles cookie logins and logouts, $total_s s in all (answers $codes);" \
  "access-log records before $before, after $after"
check "the 300 cookie logins each started a session" [ "$cycles" = 300 ]
# A record of each kind (LOGIN, LOGOUT) and a count of its repeats a minute at most, however long
# the machine took.
limit=$((4 * (${total_s%.*} / 60 + 1)))
check "10,000 GETs and 300 logins of one user wrote at most $limit records (no erase)" \
  [ "$after" -ge "$before" -a "$after" -le $((before + limit)) ]
check "the viewer's records are listed" grep -qE 'viewer +LOG' <(value "${A[@]}" "$URL/log.txt")
check "the admin's earlier records are still listed" \
  [ "$(value "${A[@]}" "$URL/log.txt" | grep -cE 'admin +LOG')" -ge "$admin_before" -a "$admin_before" -ge 1 ]
check "the held-back records are logged once a run of each kind" \
  [ "$(count_log "records of user viewer come too fast")" -ge 1 -a "$(count_log "records of user viewer come too fast")" -le $((limit / 2)) ]

# --- idle and trickling connections -----------------------------------------------------------------------
ip addr add 127.0.0.2/32 dev lo 2>/dev/null
ip addr add 127.0.0.3/32 dev lo 2>/dev/null
python3 - "$TEST_DIR/hold" <<'PY' &
# 1,100 idle connections from 127.0.0.1; reports how many the server left open after 3 s and
# after the idle limit, then lets go.
import resource, socket, sys, time, select
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
socks = []
for _ in range(1100):
    s = socket.socket(); s.settimeout(5)
    try:
        s.bind(("127.0.0.1", 0)); s.connect(("127.0.0.1", 80)); socks.append(s)
    except OSError:
        s.close()
def still_open():
    n = 0
    for s in socks:
        try:
            p = select.poll(); p.register(s, select.POLLIN)
            if not p.poll(0) or s.recv(1, socket.MSG_PEEK):
                n += 1
        except OSError:
            pass
    return n
open(sys.argv[1] + ".opened", "w").write("%d\n" % len(socks))
time.sleep(3)
open(sys.argv[1] + ".early", "w").write("%d\n" % still_open())
time.sleep(33)
open(sys.argv[1] + ".late", "w").write("%d\n" % still_open())
PY
holder=$!
for _ in $(seq 1 100); do [ -s "$TEST_DIR/hold.early" ] && break; sleep 0.1; done
echo "idle connections opened: $(cat "$TEST_DIR/hold.opened" 2>/dev/null), left open after 3 s: $(cat "$TEST_DIR/hold.early" 2>/dev/null)"
check "1,100 idle connections: at most 32 kept from one address" [ "$(cat "$TEST_DIR/hold.early" 2>/dev/null || echo 9999)" -le 32 ]
check "another address is served meanwhile" \
  [ "$(curl -s --max-time 3 --interface 127.0.0.2 -o /dev/null -w '%{http_code}' $URL/)" = 303 ]

# A client trickling its header one byte a second, from a third address: closed at the deadline.
trickle=$(python3 - <<'PY'
import socket, time
s = socket.socket(); s.bind(("127.0.0.3", 0)); s.connect(("127.0.0.1", 80))
start = time.time(); s.settimeout(1.0)
try:
    s.sendall(b"GET / HTTP/1.1\r\nX-Slow: ")
    while time.time() - start < 25:
        try:
            if s.recv(100) == b"":
                break
        except socket.timeout:
            s.sendall(b"x")
except OSError:
    pass
print(int(time.time() - start))
PY
)
echo "trickling client closed after ${trickle} s"
check "trickling request closed within the 10 s deadline" [ "$trickle" -ge 9 -a "$trickle" -le 13 ]
check "deadline closing logged" grep -qF "whose request was not whole within 10 s" "$LOG"

wait $holder
echo "idle connections left open after the idle limit: $(cat "$TEST_DIR/hold.late" 2>/dev/null)"
check "idle connections closed after the idle limit" [ "$(cat "$TEST_DIR/hold.late" 2>/dev/null || echo 9999)" = 0 ]
check "the first address is served again" [ "$(code --max-time 3 $URL/)" = 303 ]
check "still serving after the connection floods" alive

# --- a few addresses holding every connection ------------------------------------------------------
# Eight addresses read the live stream on 32 connections each, slowly; a ninth holds 16 silent
# connections and 16 that send a header a byte a second; each connection the server closes or
# refuses is dialled again. A reader that was reading reads on, and page requests from other
# addresses are answered.
for a in $(seq 60 75); do ip addr add 127.0.0.$a/32 dev lo 2>/dev/null; done
READER_AUTH="Authorization: Basic $(printf admin:secret7 | base64)"
curl -s --max-time 35 --interface 127.0.0.70 -H "$READER_AUTH" -o "$TEST_DIR/held.ts" $URL/streamA.ts &
held_reader=$!
for _ in $(seq 1 100); do [ "$(stat -c %s "$TEST_DIR/held.ts" 2>/dev/null || echo 0)" -gt 100000 ] && break; sleep 0.1; done
page_before=0
for a in 71 72; do   # the longer of two before the crowd
  read -r got t < <(curl -s --max-time 15 --interface 127.0.0.$a -o /dev/null -w '%{http_code} %{time_total}\n' $URL/)
  [ "$got" = 303 ] || t=15
  page_before=$(echo "if ($t > $page_before) $t else $page_before" | bc)
done
timeout 90 python3 "$(dirname "$K7160_TESTLIB")/server_fill.py" web 60 28 "$TEST_DIR/webfill.ready" "$READER_AUTH" \
  >"$TEST_DIR/webfill.out" 2>&1 &
filler=$!
for _ in $(seq 1 600); do [ -e "$TEST_DIR/webfill.ready" ] && break; sleep 0.1; done
sleep 2   # the readers' answers begin
before=$(stat -c %s "$TEST_DIR/held.ts")
served=0; waits=""
for a in 71 72 73 74 75; do
  read -r got t < <(curl -s --max-time 15 --interface 127.0.0.$a -o /dev/null -w '%{http_code} %{time_total}\n' $URL/)
  waits="$waits $t"
  [ "$got" = 303 ] && [ "$(echo "$t <= 2 + $page_before" | bc)" = 1 ] && served=$((served + 1))
done
echo "page requests with every connection taken: $served of 5 answered within 2 s + $page_before s, seconds:$waits"
check "pages from other addresses are answered within 2 s more than before, while nine addresses hold every connection" \
  [ "$served" = 5 ]
sleep 2
during=$(( $(stat -c %s "$TEST_DIR/held.ts") - before ))
wait $filler
out=$(cat "$TEST_DIR/webfill.out"); echo "the nine addresses: $out"
most=$(grep -oE 'most_streams=[0-9]+' <<<"$out" | cut -d= -f2)
check "stream readers never hold the last 32 connections (most at once: ${most:-none})" [ "${most:-999}" -le 223 -a "${most:-0}" -ge 150 ]
check "the refused readers are answered 503" grep -qE 'stream_busy=[1-9]' <<<"$out"
wait $held_reader
rc=$?
size=$(stat -c %s "$TEST_DIR/held.ts" 2>/dev/null || echo 0)
echo "the reader that was reading: curl exit $rc (28: its own time limit), $size bytes in 35 s, $during while the pages were asked for"
check "the reader that was reading is never put out" [ "$rc" = 28 -a "$during" -gt 20000 ]
check "the places taken are logged" grep -qE 'httpd: connection from 127\.0\.0\.[0-9]+ idle for [0-9]+ s closed for a connection from' "$LOG"
check "still serving after nine addresses held every connection" alive

# === uploads: one firmware update at a time, slow and refused upload bodies, archive bounds ====
# Clients are Python sockets and curl, each case on loopback addresses of its own so that the
# per-address limit of one case does not decide another.
AUTH_HDR="Authorization: Basic $(printf admin:secret7 | base64)"
# wait_fw_status TEXT SECONDS: reads FirmwareStatus (each read takes the message) until TEXT;
# FW_SEEN keeps every message read.
FW_SEEN=""
wait_fw_status() {
  local i s
  for i in $(seq 1 $(($2 * 10))); do
    s=$(curl -sg -m 2 "${A[@]}" "$URL/FirmwareStatus" 2>/dev/null)
    [ -n "$s" ] && FW_SEEN="$FW_SEEN|$s"
    [ "$s" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# An image of 6 MB whose data CRC is wrong: the flash thread reads it whole, then writes nothing.
python3 "$(dirname "$K7160_TESTLIB")/server_fill.py" badimage "$TEST_DIR/bad6m.img" 23437
# wait_file FILE: up to 60 s (Python alone may take seconds to start on a loaded machine).
wait_file() { local i; for i in $(seq 1 600); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }
# two_uploads ORDER: two uploads of the image from two connections of one client, in the order
# given; prints the first connection's answer status, then the second's. "arriving": the second
# sends its header first, the first then sends half its image, the second all of its own, and
# the first the rest. "checking": the second sends its header, the first its whole image, and
# the second its body as soon as the first is answered (while the image is being checked).
two_uploads() {
  python3 - "$TEST_DIR/bad6m.img" "$AUTH_HDR" "$1" <<'PY'
import socket, sys, time
data = open(sys.argv[1], 'rb').read(); auth, order = sys.argv[2], sys.argv[3]
def connect(src, length):
    s = socket.socket(); s.bind((src, 0)); s.settimeout(60); s.connect(('127.0.0.1', 80))
    s.sendall(('POST /firmware HTTP/1.1\r\nHost: x\r\n%s\r\nReferer: /admin_update.htm\r\n'
               'Content-Length: %d\r\nConnection: close\r\n\r\n' % (auth, length)).encode())
    return s
def status(s):
    try:
        return s.recv(200).split(b' ')[1].decode()
    except Exception:
        return 'none'
body2 = data if order == 'arriving' else data[:1000]
second = connect('127.0.0.31', len(body2))
time.sleep(0.5)    # the second's header is in before the first image begins
first = connect('127.0.0.30', len(data))
if order == 'arriving':
    first.sendall(data[:len(data) // 2]); time.sleep(1)
    second.sendall(body2); code2 = status(second)
    first.sendall(data[len(data) // 2:]); code1 = status(first)
else:
    first.sendall(data); code1 = status(first)
    second.sendall(body2); code2 = status(second)
print(code1, code2)
PY
}

# A second upload while the first arrives: refused with 409, the first goes on to its own verdict.
read first second < <(two_uploads arriving)
echo "uploads at once: first answered $first, second answered $second"
check "a second upload while one arrives is refused with 409" [ "$second" = 409 ]
check "the refusal is logged" grep -qF "post_firmware_func: another update is in progress, upload refused" "$LOG"
check "the first upload is answered as usual" [ "$first" = 303 ]
check "the first image is checked whole" wait_fw_status "not a valid firmware file" 30
check "the first upload was never cut short ($FW_SEEN)" [ "${FW_SEEN/truncated/}" = "$FW_SEEN" ]

# A second upload ending while the first image is checked.
FW_SEEN=""
read first second < <(two_uploads checking)
echo "upload ending during the check: first answered $first, second answered $second"
check "the upload ending while the first is checked is refused with 409" [ "$second" = 409 ]
check "the image being checked is checked to the end" wait_fw_status "not a valid firmware file" 30
check "no sanitizer report after two uploads at once" bash -c "! grep -qE 'AddressSanitizer|runtime error' '$LOG'"

# Refused bodies are answered before they are read: a guest and a too large body, each from 30
# connections declaring 100 MB and sending nothing more.
python3 - "$AUTH_HDR" >"$TEST_DIR/refused.txt" <<'PY'
import socket, sys, time
auth = sys.argv[1]
def answered(src, row, extra):
    s = socket.socket(); s.bind((src, 0)); s.settimeout(5); s.connect(('127.0.0.1', 80))
    s.sendall(('POST /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: 100000000\r\n\r\n' % (row, extra)).encode())
    try:
        return s.recv(100).split(b' ')[1].decode()
    except Exception:
        return 'none'
    finally:
        s.close()
codes = [answered('127.0.0.34', 'firmware', '') for _ in range(15)] + \
        [answered('127.0.0.34', 'customzip', '') for _ in range(15)] + \
        [answered('127.0.0.35', 'firmware', auth + '\r\n') for _ in range(15)] + \
        [answered('127.0.0.35', 'customzip', auth + '\r\n') for _ in range(15)]
print(' '.join(sorted(set(codes[:30]))), ' '.join(sorted(set(codes[30:]))))
PY
echo "refused bodies answered: guest $(cut -d' ' -f1 "$TEST_DIR/refused.txt"), admin too large $(cut -d' ' -f2 "$TEST_DIR/refused.txt")"
check "a guest's 100 MB upload is answered at once with the challenge" [ "$(cut -d' ' -f1 "$TEST_DIR/refused.txt")" = 401 ]
check "an admin's 100 MB upload is refused at once with 413" [ "$(cut -d' ' -f2 "$TEST_DIR/refused.txt")" = 413 ]

# 300 admin uploads from ten addresses, each declaring 5 MB and sending a byte every 2 s: all are
# closed at the deadline (those beyond the 256 slots, which have no idle connection to take the
# place of, are refused at once), and a client from another address is answered meanwhile.
# slow_uploads OUT FIRST LAST COUNT SECONDS: COUNT admin uploads from each address 127.0.0.FIRST
# to LAST, declaring 5 MB; writes "connected held" to OUT.held (held: left open by the server
# after a second), then sends each a byte every 2 s for at most SECONDS and writes "open seconds"
# to OUT.left.
slow_uploads() {
  python3 - "$AUTH_HDR" "$@" <<'PY'
import resource, select, socket, sys, time
auth, out, first, last, count, seconds = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
head = ('POST /firmware HTTP/1.1\r\nHost: x\r\n%s\r\nContent-Length: 5000000\r\n\r\n' % auth).encode()
conns = []
for a in range(first, last + 1):
    for _ in range(count):
        s = socket.socket(); s.settimeout(3)
        try:
            s.bind(('127.0.0.%d' % a, 0)); s.connect(('127.0.0.1', 80)); s.sendall(head); conns.append(s)
        except OSError:
            s.close()
time.sleep(1)
def is_open(s):
    try:
        r, _, _ = select.select([s], [], [], 0)
        return not r or s.recv(1, socket.MSG_PEEK) != b''
    except OSError:
        return False
held = [s for s in conns if is_open(s)]
open(out + '.held', 'w').write('%d %d\n' % (len(conns), len(held)))
start = time.time(); last_byte = 0
while held and time.time() - start < seconds:
    if time.time() - last_byte >= 2:
        for s in held:
            try:
                s.send(b'x')
            except OSError:
                pass
        last_byte = time.time()
    held = [s for s in held if is_open(s)]
    time.sleep(0.2)
open(out + '.left', 'w').write('%d %d\n' % (len(held), int(time.time() - start)))
PY
}
slow_uploads "$TEST_DIR/slow" 40 49 30 60 &
slowpid=$!
wait_file "$TEST_DIR/slow.held"
t0=$(date +%s); served=""
while [ $(($(date +%s) - t0)) -lt 50 ]; do
  [ "$(curl -s --max-time 2 --interface 127.0.0.50 -o /dev/null -w '%{http_code}' $URL/)" = 303 ] && { served=yes; break; }
  sleep 0.2   # refused at once while every slot uploads
done
waited=$(($(date +%s) - t0))
wait $slowpid
read opened held <"$TEST_DIR/slow.held"; read left took <"$TEST_DIR/slow.left"
echo "slow uploads: $opened connected, $held held by the server, $left still open after ${took} s; another client answered after ${waited} s"
check "the server held slow uploads" [ "$held" -ge 100 ]
check "every slow upload is closed" [ "$left" = 0 ]
check "slow uploads are closed within 45 s" [ "$took" -le 45 ]
check "a client from another address is answered while uploads trickle" [ "$served" = yes ]
check "closing slow uploads is logged" grep -qF "upload(s) slower than 8192 bytes/s" "$LOG"

# One address keeps at most 32 connections, uploads as well.
slow_uploads "$TEST_DIR/perip" 51 51 40 0
read _ perip <"$TEST_DIR/perip.held"
echo "uploads from one address kept open: $perip of 40"
check "one address keeps at most 32 upload connections" [ "$perip" -le 32 ]

# An archive that unpacks beyond what the web root takes: refused with 413, nothing unpacked.
python3 - "$TEST_DIR/bomb.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('bomb/zeros.bin', bytes(64 << 20))
PY
before_zip=$(curl -sg "${A[@]}" "$URL/CustomZipSize")
bomb=$(curl -s -o "$TEST_DIR/bomb.answer" -w '%{http_code}' "${A[@]}" --data-binary "@$TEST_DIR/bomb.zip" $URL/customzip)
echo "archive of $(stat -c %s "$TEST_DIR/bomb.zip") bytes unpacking to 64 MB answered $bomb: $(cat "$TEST_DIR/bomb.answer")"
check "an archive unpacking to 64 MB is refused with 413" [ "$bomb" = 413 ]
check "the refused archive is not stored" [ "$(curl -sg "${A[@]}" "$URL/CustomZipSize")" = "$before_zip" ]
check "nothing of it is unpacked" [ ! -e "$BOARD/usr/html/bomb" ]
check "still serving after the uploads" alive
# === end of uploads ================================================================================

# --- crowds of many addresses ----------------------------------------------------------------------
# Each connection dialled again half a second after it is closed or refused: 256 addresses with
# two idle connections each (a page on one, nothing on the other, then silence), 64 with four
# readers of /streamA.ts taking 512 bytes a second. Once the crowd's connections are old enough
# to give way (the idle crowd's after the idle limit has ended its first connections), fresh page
# loads from other addresses are served within 2 s more than the longest of three before any
# crowd. Beside the idle crowd, a browser loading a page every 8 s on its kept-alive connection
# and an HLS reader complete. Slowloris crowds are among the crowds of the first seconds below.
CROWD_AUTH=$AUTH_HDR
page_base=$(fresh_baseline web 127.0.0.50)
echo "before the crowds: page load $page_base s"
FILL=$(dirname "$K7160_TESTLIB")/server_fill.py
# The test camera's simple picture makes a stream of some 70 kbit/s: a player that reads 512
# bytes a second takes well under a tenth of it, as 2 KiB a second does of a camera's Mbit/s.
export CROWD_READ_RATE=512
for crowd in "idle 256 2 31" "trickle 64 4 22"; do
  read -r how addrs per settle <<<"$crowd"
  echo "web crowd: $addrs addresses x $per $how connections"
  if [ "$how" = idle ]; then
    python3 "$FILL" browser 127.0.0.80 40 8 /index.htm "$TEST_DIR/browser.out" "$AUTH_HDR" &
    browser=$!
    python3 "$FILL" hls 127.0.0.81 40 "$TEST_DIR/hls.out" "$AUTH_HDR" &
    hls=$!
  fi
  crowd_start web "$how" "$addrs" "$per" $((settle + 30)) "$settle"
  crowd_fresh "$addrs x $per $how web connections" web "$page_base" 54
  if [ "$how" = idle ]; then
    wait $browser $hls
    out=$(cat "$TEST_DIR/browser.out" 2>/dev/null); echo "  the browser: $out"
    check "a browser loading a page every 8 s beside the crowd has each within 2 s + $page_base s" \
      bash -c '[[ $1 =~ loads=([0-9]+)\ ok=([0-9]+).*max_s=([0-9.]+) ]] && [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] &&
               [ "$(echo "${BASH_REMATCH[3]} <= 2 + $2" | bc)" = 1 ]' _ "$out" "$page_base"
    out=$(cat "$TEST_DIR/hls.out" 2>/dev/null); echo "  the HLS reader: $out"
    check "an HLS reader beside the crowd gets every playlist and segment" grep -qE 'fetches=[1-9][0-9]* failed=0 ' <<<"$out"
  fi
  crowd_end
done

# === crowds from their first second: silent, a head at connect, slowloris, slow form bodies =========
# 256 connections (16 addresses x 16, 64 x 4, 256 x 1), each dialled again half a second after it
# is closed or refused: silent ones; ones that write a request head without its end at connect and
# nothing after; slowloris ones that go on a byte a second; and form POSTs announcing 100,000
# bytes that send a byte every 2 s. From the crowd's third second on (counted from the moment
# it has dialled all its connections), with no time to settle, a fresh page load from a fresh
# address every 4 s is served within 2 s more than before any crowd. Beside each crowd, clients
# that were there before it: a browser loading a page every 4 s on its kept-alive connection, an
# HLS reader for the crowd's first seconds, and then an Admin uploading a 120 KB image at 16 KiB/s
# (the upload stops the streams while it arrives, so it follows the reader); every page, fetch
# and upload is answered.
web_first_seconds_crowds() {
  local how size addrs per t0 i w waits late out browser hls upload fresh=1
  python3 "$FILL" badimage "$TEST_DIR/bad120k.img" 469
  for how in silent head slowloris body; do
    for size in 16x16 64x4 256x1; do
      addrs=${size%x*}; per=${size#*x}
      echo "web crowd of the first seconds: $addrs addresses x $per $how connections (at $SECONDS s)"
      # The streams are back after the last crowd's upload before the reader starts.
      for i in $(seq 1 100); do
        [ "$(code --max-time 2 -H "$AUTH_HDR" $URL/streamA.m3u8)" = 200 ] && break; sleep 0.2
      done
      python3 "$FILL" browser 127.0.0.83 14 4 /index.htm "$TEST_DIR/fs_browser.out" "$AUTH_HDR" &
      browser=$!
      python3 "$FILL" hls 127.0.0.84 6 "$TEST_DIR/fs_hls.out" "$AUTH_HDR" &
      hls=$!
      sleep 0.5
      crowd_start web "$how" "$addrs" "$per" 13 0
      t0=$(date +%s%N)
      (sleep 4; timeout 40 python3 "$FILL" upload 127.0.0.85 "$TEST_DIR/bad120k.img" "$AUTH_HDR" 16384 0 \
        >"$TEST_DIR/fs_upload.out" 2>&1) &
      upload=$!
      waits=""; late=0
      for i in 0 1 2; do
        # From the crowd's third second on, one every 4 s.
        w=$(( t0 / 1000000 + 2000 + 4000 * i - $(date +%s%N) / 1000000 ))
        [ "$w" -gt 0 ] && sleep "$(echo "scale=3; $w / 1000" | bc)"
        w=$(fresh_wait web "127.0.3.$fresh"); fresh=$((fresh + 1))
        waits="$waits $w"
        [ "$w" != none ] && [ "$(echo "$w <= 2 + $page_base" | bc)" = 1 ] || late=$((late + 1))
      done
      check "$size $how: fresh page loads from the crowd's third second on served within 2 s + $page_base s (seconds:$waits)" \
        [ "$late" = 0 ]
      wait $browser $hls $upload
      out=$(cat "$TEST_DIR/fs_browser.out" 2>/dev/null)
      check "$size $how: the browser there before the crowd has each page within 2 s + $page_base s ($out)" \
        bash -c '[[ $1 =~ loads=([0-9]+)\ ok=([0-9]+).*max_s=([0-9.]+) ]] && [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] &&
                 [ "$(echo "${BASH_REMATCH[3]} <= 2 + $2" | bc)" = 1 ]' _ "$out" "$page_base"
      out=$(cat "$TEST_DIR/fs_hls.out" 2>/dev/null)
      check "$size $how: the HLS reader gets every playlist and segment ($out)" grep -qE 'fetches=[1-9][0-9]* failed=0 ' <<<"$out"
      out=$(cat "$TEST_DIR/fs_upload.out" 2>/dev/null)
      check "$size $how: the Admin's upload at 16 KiB/s is taken whole and answered ($out)" \
        grep -qE "^answer=303 .* sent=$(stat -c %s "$TEST_DIR/bad120k.img")$" <<<"$out"
      crowd_end
      check "$size $how: the crowd held the server full" \
        bash -c '[[ $1 =~ held_at_end=([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -ge 200 ]' _ "$(cat "$TEST_DIR/crowd.out")"
    done
  done
}
web_first_seconds_crowds
check "still serving after the crowds" alive

# --- a bad size stored by an older build is survived at load ------------------------------------------------
stop_app
check "clean exit" [ "${APP_STATUS:-x}" = 0 ]
patch_flash "struct.pack_into('<HH', block, 120, 161, 121)"
: >"$LOG"
start_app || finish
wait_log "httpd: started" 20
check "stored 161x121 reset at load" grep -qF "video size of Video[0] 161x121 reset to default 640x480" "$LOG"
check "size after load is the default" [ "$(value "${A[@]}" "$URL/Video[0].Resolution")" = 640x480 ]
check "other settings survived the restart" [ "$(value "${A[@]}" "$URL/User[0].Name")" = admin ]
wait_log "RTSP server created on port 8554" 20
probe=$(timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of csv=p=0 \
        rtsp://admin:secret7@127.0.0.1:8554/streamA.h264 2>&1)
check "channel A delivers H.264 640x480 after the repair ($probe)" [ "$probe" = "h264,640,480" ]
stop_app
check "clean exit after the restart" [ "${APP_STATUS:-x}" = 0 ]

# === The access log: every action written, repeats counted in time, clears that wear nothing =======
# A device of its own, so that the records and the flash written are this part's alone.
BOARD="$TEST_DIR/board-alog"
: >"$LOG"
start_app || finish
curl -s -o /dev/null -H "Referer: /x.htm" --data-urlencode "User[0].Name=boss" --data-urlencode "User[0].Permission=5" \
  --data-urlencode "User[0].Password=boss77" --data-urlencode "GuestPermission=0" $URL/controls
BOSS=(--basic -u boss:boss77)
alog() { value "${BOSS[@]}" "$URL/log.txt"; }
alog_count() { alog | grep -cE -- "$1"; }
# An Admin logs in, creates four users and logs out within the minute: six records.
curl -s -o /dev/null "${BOSS[@]}" "$URL/login.htm"
for n in 1 2 3 4; do
  check "user u$n created" [ "$(curl -s -o /dev/null -w '%{http_code}' "${BOSS[@]}" --data-urlencode create_user_name=u$n \
    --data-urlencode create_user_perm=1 --data-urlencode create_user_pass=pass$n$n $URL/controls)" = 200 ]
done
curl -s -o /dev/null "${BOSS[@]}" "$URL/logout.htm"
alog >"$TEST_DIR/alog.1"
check "the Admin's login, four creations and logout are all in log.txt" \
  [ "$(grep -cE ' boss +LOGIN$' "$TEST_DIR/alog.1")" = 1 -a "$(grep -cE ' boss +USER CREATED$' "$TEST_DIR/alog.1")" = 4 \
    -a "$(grep -cE ' boss +LOGOUT$' "$TEST_DIR/alog.1")" = 1 ]
check "a login through login.htm?a=cookie has its LOGIN" \
  bash -c '[ "$(curl -s -o /dev/null -w "%{http_code}" --basic -u u1:pass11 "$1/login.htm?a=cookie")" = 200 ] &&
           curl -s --basic -u boss:boss77 "$1/log.txt" | grep -qE " u1 +LOGIN$"' _ "$URL"
# 40 login and logout GETs of one user: a record of each and the count of the repeats, which goes to
# flash a minute after the record whether or not another follows.
for _ in $(seq 1 20); do
  curl -s -o /dev/null --basic -u u2:pass22 "$URL/login.htm"; curl -s -o /dev/null --basic -u u2:pass22 "$URL/logout.htm"
done
for _ in $(seq 1 90); do [ "$(alog_count ' u2 +LOG(IN|OUT) \(19 repeats held back\)$')" = 2 ] && break; sleep 1; done
alog >"$TEST_DIR/alog.2"
grep -E ' u2 ' "$TEST_DIR/alog.2"
check "the counts of u2's repeats reached flash with no record after them" \
  [ "$(grep -cE ' u2 +LOG(IN|OUT) \(19 repeats held back\)$' "$TEST_DIR/alog.2")" = 2 ]
span=$(python3 - "$TEST_DIR/alog.2" <<'PY'
import datetime, re, sys
t = {}
for line in open(sys.argv[1]):
    m = re.match(r'\d+ (\S+ \S+) u2 +(LOGIN)( \(|$)', line)
    if m:
        t.setdefault(bool(m.group(3)), datetime.datetime.strptime(m.group(1), '%Y-%b-%d %H:%M:%S'))
print(int((t[True] - t[False]).total_seconds()) if len(t) == 2 else -1)
PY
)
check "... within a minute of the login, by the records' own times ($span s)" [ "$span" -ge 59 -a "$span" -le 62 ]
# Repeats held when the program ends are counted in flash before it does; all survive the restart.
for _ in $(seq 1 5); do curl -s -o /dev/null --basic -u u3:pass33 "$URL/login.htm"; done
stop_app
: >"$LOG"
start_app || finish
alog >"$TEST_DIR/alog.3"
check "after a restart the counts are still listed, the one held at the end too" \
  [ "$(grep -cE ' u2 +LOG(IN|OUT) \(19 repeats held back\)$' "$TEST_DIR/alog.3")" = 2 \
    -a "$(grep -cE ' u3 +LOGIN \(4 repeats held back\)$' "$TEST_DIR/alog.3")" = 1 \
    -a "$(grep -cE ' boss +USER CREATED$' "$TEST_DIR/alog.3")" = 4 ]
# 300 clears by the Admin, a record written before every 50th, then 100 by the guest at Admin:
# the flash erased is counted from the bytes the program wrote (an erase writes 128 KiB).
curl -s -o /dev/null "${BOSS[@]}" -H "Referer: /x.htm" -d GuestPermission=5 $URL/controls
sleep 3   # the settings are saved by then
wchar() { sed -n 's/^wchar: //p' "/proc/$APP_PID/io"; }
w0=$(wchar); l0=$(stat -c %s "$LOG")
clears=$(python3 - <<'PY'
import base64, http.client
boss = {'Authorization': 'Basic ' + base64.b64encode(b'boss:boss77').decode()}
c = http.client.HTTPConnection('127.0.0.1', 80, timeout=10); codes = {}
def req(method, path, headers, body=None):
    h = dict(headers, **({'Content-Type': 'application/x-www-form-urlencoded'} if body else {}))
    c.request(method, path, body=body, headers=h); r = c.getresponse(); r.read()
    return r.status
for n in range(400):
    if n < 300 and n % 50 == 0:
        user = 'u%d' % (n // 50 % 4 + 1)
        req('GET', '/login.htm', {'Authorization': 'Basic ' + base64.b64encode(('%s:pass%s' % (user, user[1] * 2)).encode()).decode()})
    s = req('POST', '/clear_log', boss if n < 300 else {}, 'confirm=on')
    codes[s] = codes.get(s, 0) + 1
print(' '.join('%d:%d' % kv for kv in sorted(codes.items())))
PY
)
w1=$(wchar); l1=$(stat -c %s "$LOG")
written=$((w1 - w0 - l1 + l0)); erased=$((written / 131072))
echo "400 clears answered $clears; bytes written besides the log: $written, about $erased block erase(s)"
check "300 Admin clears and 100 by the guest erased at most two blocks" [ "$erased" -le 2 ]
check "the clears beyond the hour's few were refused, saying so" \
  bash -c 'grep -qE "(^| )400:[0-9]+" <<<"$1" && grep -qF "access log not cleared" "$2"' _ "$clears" "$LOG"
check "a refused clear left its record" grep -qE ' u[1-4] +LOGIN$' <(alog)
stop_app
check "clean exit of the access-log device" [ "${APP_STATUS:-x}" = 0 ]
finish
