#!/usr/bin/env bash
# Who may change the device, as a person and another site meet it: another site's page posting to
# an open device in headless Chromium, a fresh device's first Admin created on the Users page and
# logged in, the Restore Defaults form with its confirmation, ffmpeg playing HLS and a TS row
# with digest credentials in the URL, and scripts changing settings with digest credentials.
source "$K7160_TESTLIB"

URL=http://127.0.0.1
code() { curl -sg -o /dev/null -w '%{http_code}' "$@"; }
value() { curl -sg --max-time 5 "$@"; }
no_sanitizer_report() { ! grep -qE 'AddressSanitizer|runtime error' "$@"; }

# frames URL: video frames ffmpeg takes from URL in 3 s of stream, its errors in $TEST_DIR/ff.err.
frames() {
  timeout 60 ffmpeg -nostdin -v error -i "$1" -t 3 -map 0:v:0 -c copy -f framecrc - 2>"$TEST_DIR/ff.err" |
    grep -vc '^#'
}

start_app || finish
wait_log "httpd: started" 20 || { fail "web server did not start"; finish; }

# Another site's page, served from another address, while the device is open (the guest is Admin):
# its form post and its reset picture change nothing.
gop=$(value "$URL/Video[0].GOPSize")
browser cross_site 8000
check "the other site's form post changed nothing" [ "$(value "$URL/Video[0].GOPSize")" = "$gop" ]
check "the refusal names the other site" grep -qF "from another site (Origin: http://127.0.0.2:8000) refused" "$LOG"
check "the reset picture reset nothing" grep -qF "get_load_default_params: a reset takes a POST, nothing done" "$LOG"
check "no defaults were loaded" [ "$(grep -cF 'Loading default params' "$LOG")" = 0 ]

# A fresh device's first user, from the Users page to a logged-in Admin who shuts out the guest.
browser first_user boss bosspw1
check "the first user is an Admin" [ "$(value --digest -u boss:bosspw1 "$URL/User[0].Permission")" = 5 ]
check "the guest is refused now" [ "$(code "$URL/Video[0].BitRate")" = 401 ]
check "changing users needs a logged-in Admin: the guest is challenged" \
  [ "$(code --data-urlencode create_user_name=x --data-urlencode create_user_perm=5 $URL/auth_controls)" = 401 ]
check "nobody else was created" [ -z "$(value --digest -u boss:bosspw1 "$URL/User[1].Name")" ]

# Restore Defaults is a form with a confirmation: refused once, then accepted.
browser restore_defaults boss bosspw1
check "the defaults were loaded once, after the confirmation" \
  [ "$(grep -cF 'Loading default params from internal table' "$LOG")" = 1 ]
check "the defaults deleted the users" [ -z "$(value "$URL/User[0].Name")" ]

# ffmpeg with digest credentials in the URL, the guest refused: HLS and a transport-stream row.
curl -s -o /dev/null --data-urlencode "User[0].Name=admin" --data-urlencode "User[0].Permission=5" \
  --data-urlencode "User[0].Password=secret7" --data-urlencode "GuestPermission=0" $URL/controls
check "the guest may not view" [ "$(code "$URL/streamA.ts")" = 401 ]
check "the challenge spells the algorithm MD5" \
  grep -q 'algorithm=MD5' <(curl -s -o /dev/null -D - "$URL/streamA.m3u8")
for row in streamA.m3u8 streamA.ts; do
  n=$(frames "http://admin:secret7@127.0.0.1/$row")
  echo "ffmpeg with digest credentials, $row: $n video frames in 3 s"
  check "ffmpeg plays $row with digest credentials ($n frames)" [ "${n:-0}" -ge 30 ]
  check "... without an authorization error" [ -z "$(grep -F 401 "$TEST_DIR/ff.err")" ]
  n=$(frames "http://admin:wrong@127.0.0.1/$row")
  check "ffmpeg with a wrong password gets nothing from $row" [ "${n:-0}" = 0 ]
  check "... and says 401" grep -qF 401 "$TEST_DIR/ff.err"
done

# Scripts change settings with digest credentials while the guest may change nothing: the README's
# curl line, and Python's urllib digest handler. Each sends its credentials only when challenged.
readme=$(grep -F 'curl --digest -u admin:PASSWORD' "$K7160_SRC/README.md" |
         sed 's/^ *//; s/PASSWORD/secret7/; s|http://HOST|http://127.0.0.1|')
check "the README shows a scripted change with --digest" [ -n "$readme" ]
got=$(eval "$readme -s -o /dev/null -w '%{http_code}'")
check "the README's curl --digest line is answered 200 ($got)" [ "$got" = 200 ]
check "... and changed the setting" [ "$(value --digest -u admin:secret7 "$URL/Video[0].GOPSize")" = 60 ]
got=$(python3 - <<'PY'
import urllib.request
pm = urllib.request.HTTPPasswordMgrWithDefaultRealm()
pm.add_password(None, 'http://127.0.0.1/', 'admin', 'secret7')
opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(pm))
try:
    r = opener.open(urllib.request.Request('http://127.0.0.1/streamA_controls', data=b'GOPSize=47'), timeout=10)
    print(r.status)
except Exception as e:
    print('failed:', e)
PY
)
check "Python's digest handler changes a setting ($got)" [ "$got" = 200 ]
check "... which is applied" [ "$(value --digest -u admin:secret7 "$URL/Video[0].GOPSize")" = 47 ]
check "a wrong password changes nothing" \
  [ "$(code --digest -u admin:wrong -d 'Video%5B0%5D.GOPSize=48' $URL/controls)" = 401 ]
check "... indeed" [ "$(value --digest -u admin:secret7 "$URL/Video[0].GOPSize")" = 47 ]

# A Stream Control user presses Start on Control -> Stream A: with an address it may not set the
# whole form is refused and nothing starts; with the shown fields untouched the sender starts.
ADM=(--digest -u admin:secret7)
curl -s -o /dev/null "${ADM[@]}" --data-urlencode create_user_name=ctl --data-urlencode create_user_perm=3 \
  --data-urlencode create_user_pass=ctlpw88 $URL/auth_controls
curl -s -o /dev/null "${ADM[@]}" -d "Addr=127.0.0.1&Port=5050&StreamMode=0&StreamID=1" $URL/udpA_controls
udp_count() {   # SECONDS: datagrams to 127.0.0.1:5050 and 127.0.0.2:5051 in that time
  python3 - "$1" <<'PY'
import socket, sys, time
socks = []
for addr in (("127.0.0.1", 5050), ("127.0.0.2", 5051)):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(addr); s.setblocking(False); socks.append(s)
n, end = 0, time.time() + float(sys.argv[1])
while time.time() < end:
    for s in socks:
        try:
            while s.recv(65536):
                n += 1
        except BlockingIOError:
            pass
    time.sleep(0.05)
print(n)
PY
}
form_as_ctl() { FORM_USER=ctl FORM_PASS=ctlpw88 python3 "$K7160_SRC/tests/e2e/form_post.py" $URL control_streama.htm udpA_controls "$@"; }
got=$(form_as_ctl Addr=127.0.0.2 Port=5051 State=start)
check "Start with an address Stream Control may not set is refused ($got)" [ "$got" = 401 ]
sent=$(udp_count 3)
check "... and sends nothing ($sent datagrams)" [ "$sent" = 0 ]
check "... and leaves the sender stopped" [ "$(value "${ADM[@]}" "$URL/UDP[0].Status")" = Stopped ]
check "... and its address as it was" [ "$(value "${ADM[@]}" "$URL/UDP[0].Addr")" = 127.0.0.1 ]
got=$(form_as_ctl State=start)
check "Start with the form untouched is taken ($got)" [ "$got" = 303 ]
sent=$(udp_count 3)
check "... and the sender sends to the stored address ($sent datagrams)" [ "$sent" -gt 0 ]
curl -s -o /dev/null "${ADM[@]}" -d "State=stop" $URL/udpA_controls
stop_app
check "clean exit" [ "${APP_STATUS:-x}" = 0 ]
check "no sanitizer report" no_sanitizer_report "$LOG"
finish
