#!/usr/bin/env bash
# The mDNS announcer judged by independent peers on lo (standing for eth0, with a multicast
# route): probes and announcements on the group, python3-zeroconf resolving the web service,
# dig's legacy unicast, known-answer suppression, a peer claiming the host name, goodbyes.
source "${K7160_TESTLIB:-$(dirname "$0")/lib.sh}"

ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
# Debian's own python3 carries python3-zeroconf.
PY=/usr/bin/python3
PEER="$(dirname "$0")/mdns_peer.py"
[ -f "$PEER" ] || PEER="$K7160_SRC/tests/e2e/mdns_peer.py"
URL=http://127.0.0.1

# jq-free checks over the listener's JSON lines.
judge() { "$PY" - "$@"; }
# A later start: the earlier run's log is set aside, so the start is awaited for real.
restart() { cat "$LOG" >>"$TEST_DIR/earlier.log"; : >"$LOG"; start_app "$@"; }

# ---- start-up: probes, then announcements -----------------------------------------------------
# The listeners' windows open at the device's first message: a busy machine starts it late.
"$PY" "$PEER" listen 11 "$TEST_DIR/start.json" first >"$TEST_DIR/listen.out" &
LISTENER=$!
for _ in $(seq 1 50); do grep -q ready "$TEST_DIR/listen.out" 2>/dev/null && break; sleep 0.1; done
start_app || finish
HOST=$(curl -s $URL/NetworkHostname)
check "host name read back" [ -n "$HOST" ]
wait $LISTENER

check "three probes 250 ms apart with the records in the authority section, then four announcements 2 s apart with the flush bit on unique records" \
  judge "$TEST_DIR/start.json" "$HOST" <<'PY'
import json, sys
msgs = [json.loads(l) for l in open(sys.argv[1])]
host = sys.argv[2] + ".local."
service = sys.argv[2] + "._http._tcp.local."
ok = True
def bad(why):
    global ok
    print("  " + why); ok = False
dev = [m for m in msgs if m.get("sport") == 5353 and m.get("src") == "127.0.0.1"]
probes = [m for m in dev if m["qr"] == 0 and any(q[0] == host for q in m["qd"])]
if len(probes) != 3:
    bad("%d probes" % len(probes))
for p in probes:
    kinds = {(r["name"], r["type"]) for r in p["ns"]}
    if not {(host, 1), (service, 33), (service, 16)} <= kinds:
        bad("probe authority holds %s" % sorted(kinds))
    if any(r.get("a") not in (None, "127.0.0.1") for r in p["ns"]):
        bad("probe proposes another address")
# Never sooner than the 250 ms a responder owes its peers; a busy machine may send later.
def paced(g, want, early, late):
    return want - early <= g <= want + late
gaps = [b["t"] - a["t"] for a, b in zip(probes, probes[1:])]
if not all(paced(g, 0.25, 0.08, 0.5) for g in gaps):
    bad("probe gaps %s" % gaps)
ann = [m for m in dev if m["qr"] == 1 and any(a["name"] == host and a["type"] == 1 and a["ttl"] for a in m["an"])]
if len(ann) != 4:
    bad("%d announcements of the A record" % len(ann))
elif probes:
    first = ann[0]["t"] - probes[-1]["t"]
    if not paced(first, 0.25, 0.08, 0.5):
        bad("first announcement %.3f s after the last probe" % first)
    gaps = [b["t"] - a["t"] for a, b in zip(ann, ann[1:])]
    if not all(paced(g, 2.0, 0.3, 0.5) for g in gaps):
        bad("announcement gaps %s" % gaps)
for m in ann:
    for a in m["an"]:
        unique = a["type"] != 12
        if bool(a["class"] & 0x8000) != unique or a["class"] & 0x7fff != 1:
            bad("class %#x on %s type %d" % (a["class"], a["name"], a["type"]))
        if a["type"] == 1 and a.get("a") != "127.0.0.1":
            bad("A gives %s" % a.get("a"))
ptr = [a for m in dev for a in m["an"] if a["type"] == 12 and a["name"] == "_http._tcp.local."]
if not ptr or ptr[0].get("target") != service:
    bad("no PTR from _http._tcp.local. to %s" % service)
sys.exit(0 if ok else 1)
PY

# ---- resolution by independent clients ----------------------------------------------------------
resolved=$("$PY" "$PEER" resolve "$HOST" 2>"$TEST_DIR/resolve.err")
echo "  zeroconf: $resolved"
check "python3-zeroconf resolves the HTTP service: port 80, host name, address, path" \
  judge "$resolved" "$HOST" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
sys.exit(0 if r["ok"] and r["port"] == 80 and r["server"] == sys.argv[2] + ".local."
         and r["addresses"] == ["127.0.0.1"] and r["properties"] == {"path": "/index.htm"} else 1)
PY

reply=$("$PY" "$PEER" unicast "$HOST.local." 4242 2>&1)
check "a question from another port gets a unicast reply with its own id" \
  judge "$reply" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
sys.exit(0 if r["id"] == 4242 and r["sport"] == 5353 and [a.get("a") for a in r["an"]] == ["127.0.0.1"]
         and r["an"][0]["class"] == 1 else 1)
PY

dig_out=$(dig @127.0.0.1 -p 5353 "$HOST.local" A +tries=1 +time=3 2>&1)
check "dig gets the address by unicast" grep -qE "^$HOST\.local\.[[:space:]]+[0-9]+[[:space:]]+IN[[:space:]]+A[[:space:]]+127\.0\.0\.1" <<<"$dig_out"
check "dig accepts the reply (its id and question match)" grep -q "status: NOERROR" <<<"$dig_out"

asked=$("$PY" "$PEER" ask "$HOST.local.")
check "a question from port 5353 gets one answer, by multicast only" \
  judge "$asked" <<'PY'
import json, sys
lines = [json.loads(l) for l in sys.argv[1].splitlines() if l.strip()]
sys.exit(0 if len(lines) == 1 and lines[0]["dst"] == "224.0.0.251" else 1)
PY
check "listing the answer as known suppresses it" [ -z "$("$PY" "$PEER" ask "$HOST.local." known)" ]

# ---- shutdown: goodbyes, then silence -----------------------------------------------------------
"$PY" "$PEER" listen 4 "$TEST_DIR/stop.json" first >"$TEST_DIR/listen.out" &
LISTENER=$!
sleep 0.5
t0=$(date +%s.%N)
stop_app
t1=$(date +%s.%N)
wait $LISTENER
echo "process down after $(echo "$t1 - $t0" | bc) s"
# By the appliance's own log: the thread ends within a second of the stop, however long a busy
# machine took to get there after the other threads' end (the file systems are let go between).
log_check "stop_mdns ends the thread at once" '
  / main cleanup rendezvous met/ { m = $1 }
  m && / mdns: stopping/ { s = $1 }
  m && / mdns_thread: exiting/ { e = $1; seen = 1 }
  END { if (!m || !s || !seen) { print "no cleanup rendezvous, stop or mdns exit in the log"; exit 1 }
        d = e - s
        printf "mdns thread out %.2f s after the stop (%.2f s after the other threads), limit 1 s\n", d, s - m
        exit !(d <= 1) }'
check "mdns thread exited" grep -q "mdns_thread: exiting" "$LOG"
check "goodbyes (ttl 0) for all four records, then nothing" judge "$TEST_DIR/stop.json" "$HOST" <<'PY'
import json, sys
msgs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
dev = [m for m in msgs if m.get("sport") == 5353]
bye = {(a["name"], a["type"]) for m in dev for a in m["an"] if a["ttl"] == 0}
live = [m for m in dev if any(a["ttl"] for a in m["an"]) or m["qr"] == 0]
sys.exit(0 if len(bye) == 4 and not live and len(dev) == 1 else 1)
PY

# ---- a peer claims the host name while the device probes ---------------------------------------
"$PY" "$PEER" claim "$HOST.local." 127.0.0.2 60 >"$TEST_DIR/claim.out" &
CLAIMER=$!
"$PY" "$PEER" listen 7 "$TEST_DIR/conflict.json" first >"$TEST_DIR/listen.out" &
LISTENER=$!
for _ in $(seq 1 50); do grep -q ready "$TEST_DIR/claim.out" 2>/dev/null && grep -q ready "$TEST_DIR/listen.out" && break; sleep 0.1; done
restart || finish
wait $LISTENER
wait $CLAIMER
check "the peer claimed the name during probing" grep -q claimed "$TEST_DIR/claim.out"
check "the conflict is logged" grep -qF "conflicting name detected $HOST.local. for type 1" "$LOG"
check "the A record is no longer announced; the service still is" judge "$TEST_DIR/conflict.json" "$HOST" <<'PY'
import json, sys
msgs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
host = sys.argv[2] + ".local."
dev = [m for m in msgs if m.get("sport") == 5353 and m.get("src") == "127.0.0.1" and m["qr"] == 1]
a_out = [a for m in dev for a in m["an"] if a["type"] == 1 and a["name"] == host]
srv_out = [a for m in dev for a in m["an"] if a["type"] == 33]
sys.exit(0 if not a_out and len(srv_out) >= 3 else 1)
PY

# ---- NetworkDisableMDNS: the next start announces nothing ---------------------------------------
curl -s -o /dev/null -H "Referer: /x.htm" -d "NetworkDisableMDNS=1" $URL/controls
check "NetworkDisableMDNS set" [ "$(curl -s $URL/NetworkDisableMDNS)" = 1 ]
sleep 2.5   # the settings are saved 1 s after the last change
stop_app
"$PY" "$PEER" listen 5 "$TEST_DIR/disabled.json" >"$TEST_DIR/listen.out" &
LISTENER=$!
for _ in $(seq 1 50); do grep -q ready "$TEST_DIR/listen.out" 2>/dev/null && break; sleep 0.1; done
restart || finish
wait $LISTENER
check "disabled: nothing on 5353" [ ! -s "$TEST_DIR/disabled.json" ]
check "disabled: no announcer started" [ "$(grep -c "mDNS: Announcing" "$LOG")" = 0 ]
stop_app

finish
