#include "streaming/live_tcp.h"

#include "core/log.h"

#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>

void live_tcp_init(LiveTcp *l)
{
    memset(l, 0, sizeof *l);
    memset(l->cc, -1, sizeof l->cc);
}

size_t live_tcp_bound(const LiveTcp *l)
{
    size_t b = l->rate ? (size_t)l->rate : (size_t)LIVE_TCP_FIRST_BOUND;
    if (b < 2 * l->largest_key)
        b = 2 * l->largest_key;
    return b < (size_t)LIVE_TCP_MIN_BOUND ? (size_t)LIVE_TCP_MIN_BOUND : b;
}

size_t live_tcp_waiting(int sock)
{
    // The peer's own receive buffer cannot be seen from here: its window is only updated when
    // data flows, and none does while frames are dropped.
    int outq = 0;
    if (ioctl(sock, SIOCOUTQ, &outq) < 0 || outq < 0)
        return 0;
    return (size_t)outq;
}

namespace {
void measure(LiveTcp *l, size_t len, uint32_t stamp, bool key)
{
    if (key && len > l->largest_key)
        l->largest_key = len;
    int32_t d = (int32_t)(stamp - l->window_stamp);
    if (!l->window_started || d < 0) {
        l->window_started = true;
        l->window_stamp = stamp;
        l->window_bytes = 0;
        d = 0;
    }
    // The frame at a window's end belongs to the next: bytes over the stamps they span.
    if (d >= 2 * 90000) {
        l->rate = l->window_bytes * 90000 / (uint64_t)d;
        l->window_stamp = stamp;
        l->window_bytes = 0;
    }
    l->window_bytes += len;
}
} // namespace

int live_tcp_admit(LiveTcp *l, const char *name, size_t queued, size_t len, uint32_t stamp, bool key,
                   uint64_t now_ms)
{
    measure(l, len, stamp, key);
    size_t bound = live_tcp_bound(l);
    bool fits = queued == 0 || queued + len <= bound;
    if (!l->skipping) {
        if (fits)
            return 1;
        l->skipping = true;
        l->skipped = 0;
        l->gap_stamp = stamp;
        l->gap_queued = queued;
        l->progress_ms = now_ms;
        l->last_queued = queued;
        log_printf("%s: %zu bytes wait for the peer (bound %zu), dropping to the next keyframe\n", name, queued,
                   bound);
    } else if (key && fits && (queued == 0 || queued < l->gap_queued)) {
        // Only once the peer has taken something: a hung one would get the keyframe and stall.
        l->skipping = false;
        l->resumed = true;
        log_printf("%s: resumed at a keyframe after dropping %u frames (%.1f s)\n", name, l->skipped,
                   (double)(int32_t)(stamp - l->gap_stamp) / 90000.0);
        return 1;
    }
    if (queued < l->last_queued)
        l->progress_ms = now_ms;
    l->last_queued = queued;
    l->skipped++;
    if (now_ms - l->progress_ms >= LIVE_TCP_GONE_MS) {
        log_printf("%s: the peer took nothing for %d s\n", name, LIVE_TCP_GONE_MS / 1000);
        return -1;
    }
    return 0;
}

void live_tcp_ts_fix(LiveTcp *l, uint8_t *data, size_t len)
{
    for (size_t off = 0; off + 188 <= len; off += 188) {
        uint8_t *p = data + off;
        if (p[0] != 0x47)
            return;   // not whole transport packets: left as they are
        unsigned pid = (unsigned)(p[1] & 0x1F) << 8 | p[2];
        unsigned afc = (p[3] >> 4) & 3;
        // A receiver's clock recovery takes a PCR that jumped for a fault unless it is marked.
        if (l->resumed && (afc & 2) && p[4] > 0 && (p[5] & 0x10)) {
            p[5] |= 0x80;
            l->resumed = false;
        }
        if (pid == 0x1FFF)
            continue;
        int8_t &last = l->cc[pid];
        if (afc & 1) {
            uint8_t c = last < 0 ? (p[3] & 0x0F) : (uint8_t)((last + 1) & 0x0F);
            p[3] = (uint8_t)((p[3] & 0xF0) | c);
            last = (int8_t)c;
        } else if (last >= 0) {
            p[3] = (uint8_t)((p[3] & 0xF0) | last);   // no payload: the counter stays
        }
    }
}
