// What a live TCP sender lets wait for a slow peer: about a second of the stream. Past that,
// frames are dropped up to the next keyframe, so a peer that stalls (a hung receiver, an address
// gone for a while) resumes at live rather than behind by all that the kernel's buffers hold.
// A transport stream's continuity counters run on over the gap.
#pragma once
#include <cstddef>
#include <cstdint>

struct LiveTcp {
    uint32_t window_stamp;     // the stream's rate: bytes offered since this 90 kHz stamp
    uint64_t window_bytes;
    bool window_started;
    uint64_t rate;             // bytes a second; 0 until measured
    size_t largest_key;        // the largest keyframe offered
    bool skipping;             // dropping frames up to the next keyframe
    bool resumed;              // the gap's first frame is yet to be marked
    uint32_t skipped;          // frames dropped in this gap
    uint32_t gap_stamp;        // the stamp of its first
    size_t gap_queued;         // what waited in the socket when it began
    size_t last_queued;        // what waited in the socket at the last frame
    uint64_t progress_ms;      // when the peer last took something while frames were dropped
    int8_t cc[8192];           // per PID: the last continuity counter sent, -1 none yet
};

enum {
    LIVE_TCP_MIN_BOUND = 32 << 10,
    LIVE_TCP_FIRST_BOUND = 256 << 10,   // until the stream's rate is known
    LIVE_TCP_GONE_MS = 30000,           // a peer that takes nothing this long is given up
};

void live_tcp_init(LiveTcp *l);
// The most that may wait in the socket: a second of the stream, room for two keyframes, and
// never below a floor.
size_t live_tcp_bound(const LiveTcp *l);
// What waits in a connected socket's send queue, sent or not, for the peer to take.
size_t live_tcp_waiting(int sock);
// Whether a frame of `len` bytes goes out when `queued` bytes wait in the socket:
// 1 send it, 0 drop it, -1 the peer has taken nothing for LIVE_TCP_GONE_MS while frames were
// dropped. `key` is a frame a receiver can start from. Logs each gap's start and end.
int live_tcp_admit(LiveTcp *l, const char *name, size_t queued, size_t len, uint32_t stamp, bool key,
                   uint64_t now_ms);
// Transport stream: renumbers each PID's continuity counters so that they run on over dropped
// frames, and sets the discontinuity indicator of the first PCR after a gap (the clock jumps).
void live_tcp_ts_fix(LiveTcp *l, uint8_t *data, size_t len);
