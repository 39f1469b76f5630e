// The live TCP sender's bound on what waits for a peer, and the transport stream's continuity
// over the frames it drops.
#include "streaming/live_tcp.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {
std::unique_ptr<LiveTcp> fresh()
{
    std::unique_ptr<LiveTcp> l(new LiveTcp);
    live_tcp_init(l.get());
    return l;
}

// A 55.3 KB/s stream: 30 frames a second, a keyframe of 6000 bytes and 29 of 1700.
void feed_seconds(LiveTcp *l, int seconds, uint32_t *stamp)
{
    for (int i = 0; i < seconds * 30; i++, *stamp += 3000)
        ASSERT_EQ(live_tcp_admit(l, "t", 0, i % 30 ? 1700 : 6000, *stamp, i % 30 == 0, 0), 1);
}

std::vector<uint8_t> packet(unsigned pid, uint8_t cc, bool payload, bool pcr)
{
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = (uint8_t)(pid >> 8);
    p[2] = (uint8_t)pid;
    p[3] = (uint8_t)((payload ? 0x10 : 0) | (pcr ? 0x20 : 0) | cc);
    if (pcr) {
        p[4] = 7;
        p[5] = 0x10;
    }
    return p;
}
} // namespace

TEST(LiveTcp, TheBoundIsAboutASecondOfTheStreamOnceMeasured)
{
    auto l = fresh();
    EXPECT_EQ(live_tcp_bound(l.get()), (size_t)LIVE_TCP_FIRST_BOUND);
    uint32_t stamp = 0xFFFF0000u;   // across the stamps' wrap
    feed_seconds(l.get(), 5, &stamp);
    size_t b = live_tcp_bound(l.get());
    EXPECT_GT(b, 55300u * 9 / 10) << b;
    EXPECT_LT(b, 55300u * 11 / 10) << b;
    // A keyframe larger than half of it widens the bound: one must always fit.
    live_tcp_admit(l.get(), "t", 0, 40000, stamp, true, 0);
    EXPECT_EQ(live_tcp_bound(l.get()), 80000u);
}

TEST(LiveTcp, APeerBehindTheBoundGetsNothingUntilAKeyframeFits)
{
    auto l = fresh();
    uint32_t stamp = 0;
    feed_seconds(l.get(), 3, &stamp);
    size_t b = live_tcp_bound(l.get());
    EXPECT_EQ(live_tcp_admit(l.get(), "t", b - 1700, 1700, stamp += 3000, false, 0), 1);   // just fits
    EXPECT_EQ(live_tcp_admit(l.get(), "t", b - 1000, 1700, stamp += 3000, false, 0), 0);
    EXPECT_TRUE(l->skipping);
    // A keyframe that would fit, but the peer has taken nothing yet.
    EXPECT_EQ(live_tcp_admit(l.get(), "t", b - 1000, 0, stamp += 3000, true, 50), 0);
    // The peer takes some: still no picture that needs the ones dropped.
    EXPECT_EQ(live_tcp_admit(l.get(), "t", 1000, 1700, stamp += 3000, false, 100), 0);
    // A keyframe that does not fit waits for the next.
    EXPECT_EQ(live_tcp_admit(l.get(), "t", b - 3000, 6000, stamp += 3000, true, 200), 0);
    EXPECT_EQ(live_tcp_admit(l.get(), "t", 1000, 6000, stamp += 3000, true, 300), 1);
    EXPECT_FALSE(l->skipping);
    EXPECT_EQ(l->skipped, 4u);
    EXPECT_TRUE(l->resumed);
    // An empty queue always takes a frame, however large.
    EXPECT_EQ(live_tcp_admit(l.get(), "t", 0, 10 * b, stamp += 3000, false, 400), 1);
}

TEST(LiveTcp, APeerThatTakesNothingWhileFramesAreDroppedIsGivenUp)
{
    auto l = fresh();
    uint32_t stamp = 0;
    feed_seconds(l.get(), 3, &stamp);
    size_t q = live_tcp_bound(l.get());
    uint64_t t = 1000;
    EXPECT_EQ(live_tcp_admit(l.get(), "t", q, 1700, stamp += 3000, false, t), 0);
    // It takes a little at 20 s: the wait starts again from there.
    EXPECT_EQ(live_tcp_admit(l.get(), "t", q - 100, 1700, stamp += 3000, false, t + 20000), 0);
    EXPECT_EQ(live_tcp_admit(l.get(), "t", q - 100, 1700, stamp += 3000, false, t + 20000 + LIVE_TCP_GONE_MS - 1), 0);
    EXPECT_EQ(live_tcp_admit(l.get(), "t", q - 100, 1700, stamp += 3000, false, t + 20000 + LIVE_TCP_GONE_MS), -1);
}

// Packets of PIDs 0x100 and 0x101 with a gap in 0x100's counters (frames dropped), a PCR-only
// packet on 0x1001: the counters run on, the first PCR after the resume is marked, once.
TEST(LiveTcp, ContinuityRunsOnOverDroppedFramesAndTheClockJumpIsMarked)
{
    auto l = fresh();
    std::vector<uint8_t> ts;
    auto add = [&](std::vector<uint8_t> p) { ts.insert(ts.end(), p.begin(), p.end()); };
    add(packet(0x100, 5, true, false));
    add(packet(0x101, 9, true, false));
    add(packet(0x100, 6, true, false));
    live_tcp_ts_fix(l.get(), ts.data(), ts.size());
    EXPECT_EQ(ts[3] & 0x0F, 5);   // unchanged while nothing was dropped
    EXPECT_EQ(ts[188 + 3] & 0x0F, 9);
    EXPECT_EQ(ts[376 + 3] & 0x0F, 6);

    l->resumed = true;   // as live_tcp_admit leaves it after a gap
    ts.clear();
    add(packet(0x1001, 0, false, true));
    add(packet(0x100, 12, true, false));
    add(packet(0x100, 13, false, true));   // adaptation only: the counter stays
    add(packet(0x101, 2, true, false));
    add(packet(0x1001, 0, false, true));
    live_tcp_ts_fix(l.get(), ts.data(), ts.size());
    EXPECT_EQ(ts[5] & 0x80, 0x80) << "the first PCR after the gap marks the discontinuity";
    EXPECT_EQ(ts[188 + 3] & 0x0F, 7);
    EXPECT_EQ(ts[376 + 3] & 0x0F, 7);
    EXPECT_EQ(ts[564 + 3] & 0x0F, 10);
    EXPECT_EQ(ts[752 + 5] & 0x80, 0) << "only the first";
    EXPECT_EQ(ts[188 + 3] >> 4, 1) << "the header's other bits stay";

    // Bytes that are not whole transport packets are left alone.
    std::vector<uint8_t> es(400, 0x11);
    live_tcp_ts_fix(l.get(), es.data(), es.size());
    EXPECT_EQ(es, std::vector<uint8_t>(400, 0x11));
}
