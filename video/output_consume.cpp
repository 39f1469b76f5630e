// The consume step of the output thread: finds units in the receive buffer by the stream's
// container and hands them to the decoders. Everything here comes from the network: every read
// is bounded by the buffer, every copy by its destination.
#include "video/output.h"

#include "core/log.h"
#include "streams/annexb.h"
#include "streams/mp4.h"
#include "streams/stream_mode.h"
#include "streams/tsmux.h"

#include <cstdlib>
#include <cstring>

namespace {

// MPEG-2 has a codec value of its own here; ts_codec_of assigns it, and start_code_kind,
// codec_label and picture_is_intra recognise it.
enum { VIDEO_CODEC_MPEG2 = 16 };

// Gives the name used in log lines and stored as c->label; any codec not listed gets "none".
const char *codec_label(int codec)
{
    switch (codec) {
    case VIDEO_CODEC_H264:
        return "h264dec";
    case VIDEO_CODEC_MPEG4:
        return "mpeg4dec";
    case VIDEO_CODEC_MPEG2:
        return "mpeg2dec";
    case VIDEO_CODEC_JPEG:
        return "jpegdec";
    default:
        return "none";
    }
}

// What a start code at d (00 00 01 xx, avail bytes from d) means for unit splitting.
enum { SC_OTHER, SC_HEADER, SC_PICTURE, SC_SLICE };
// Callers pass at least 4 bytes, so d[3] (the byte after 00 00 01) is always readable; only an
// H.264 slice needs a fifth byte. For example, 00 00 01 65 88 is type 5 with the top bit of 0x88
// set, so it is SC_PICTURE. With 41 in place of 88 it is a type 1 slice with first_mb_in_slice
// above 0, so it is SC_SLICE.
int start_code_kind(int codec, const uint8_t *d, size_t avail)
{
    uint8_t x = d[3];
    if (codec == VIDEO_CODEC_H264) {
        // nal_unit_type is held in the low five bits of the NAL header byte.
        int type = x & 0x1f;
        if (type == 1 || type == 5) {
            // first_mb_in_slice 0 (ue(v) "1") starts a picture; other slices continue it.
            if (avail < 5)
                return SC_OTHER;
            return (d[4] & 0x80) ? SC_PICTURE : SC_SLICE;
        }
        // SEI, SPS, PPS, the access-unit delimiter and types 14 to 18 are headers that may open
        // the next unit.
        if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18))
            return SC_HEADER;
        return SC_OTHER;
    }
    if (codec == VIDEO_CODEC_MPEG4) {
        if (x == 0xb6)
            return SC_PICTURE;
        if (x == 0xb0 || x == 0xb3 || x <= 0x2f)
            return SC_HEADER;   // VOS, GOV, VO, VOL
        return SC_OTHER;
    }
    if (codec == VIDEO_CODEC_MPEG2) {
        // In MPEG-2, 0x00 is the picture start code; a sequence header (0xb3) or GOP header (0xb8)
        // opens the next unit.
        if (x == 0x00)
            return SC_PICTURE;
        if (x == 0xb3 || x == 0xb8)
            return SC_HEADER;
        return SC_OTHER;
    }
    return SC_OTHER;
}

// The unit's end: the zero byte of a 4-byte start code belongs to the next unit.
size_t unit_end(const uint8_t *buf, size_t sc, size_t begin)
{
    // Example: a start code found at sc = 10 with buf[9] == 0 ends the unit at 9. A start code at
    // begin itself is returned unchanged, so a unit never ends before it begins.
    return (sc > begin && buf[sc - 1] == 0) ? sc - 1 : sc;
}

bool stop_requested(OutputConsumer *c)
{
    // The stop callback is optional; without one the consume loops never stop for it.
    return c->sink->stop_requested && c->sink->stop_requested(c->sink->user);
}

// A decoded unit's result: 0 asks for a fresh decoder.
void video_result(OutputConsumer *c, int r, size_t len, const char *what)
{
    // A negative result is counted and logged, and consuming goes on. A result of 0 for a
    // non-empty unit recreates the decoder with the flag set to true. If that fails, failed ends
    // every consume loop. Zero-length flush calls never trigger a recreate.
    if (r < 0) {
        c->tsErrors++;
        log_printf("%s %d: failed to decode %s\n", "outputThrFxn", __LINE__, what);
        log_printf("len %u offset %llu  error %i \n", (unsigned)len, (unsigned long long)c->offset, r);
    } else if (r == 0 && len > 0) {
        if (c->sink->create_video(c->sink->user, c->videoCodec, true) < 0) {
            log_printf("%s %d: failed to create video decoder %s\n", "outputThrFxn", __LINE__, c->label);
            c->failed = true;
        }
    }
}

// Decodes one unit, holding back everything before the stream's first keyframe.
void decode_unit(OutputConsumer *c, uint8_t *unit, size_t len, uint32_t ts, const char *what)
{
    // Until the first keyframe passes, each unit is logged and dropped. After that, every unit is
    // decoded with no check.
    if (!c->keyframeSeen) {
        if (!output_is_keyframe(c->videoCodec, unit, len)) {
            size_t i = 0;
            // With a 4-byte start code, an access-unit delimiter fills bytes 0 to 5, so the logged
            // bytes start at whatever follows it.
            if (len > 5 && c->videoCodec == VIDEO_CODEC_H264 && (unit[4] & 0x1f) == 9)
                i = 6;   // past an access-unit delimiter
            const uint8_t *p = unit + i;
            size_t n = len - i;
            // Each byte is guarded by n, so a short unit logs zeros instead of reading past its
            // end.
            log_printf("not an i-frame %02x %02x %02x %02x %02x %02x %02x\n", n > 0 ? p[0] : 0, n > 1 ? p[1] : 0,
                       n > 2 ? p[2] : 0, n > 3 ? p[3] : 0, n > 4 ? p[4] : 0, n > 5 ? p[5] : 0, n > 6 ? p[6] : 0);
            return;
        }
        c->keyframeSeen = true;
    }
    c->units++;
    int r = c->sink->decode_video(c->sink->user, unit, len, ts);
    video_result(c, r, len, what);
}

// ---- elementary streams ----

// Bytes to drop when the buffer holds no start code (or garbage before it): keep the last two,
// which may begin one.
size_t skip_to_start_code(OutputConsumer *c, const uint8_t *buf, size_t fill, size_t from, const char *what)
{
    // annexb_find_start_code returns a position at or past fill when it finds nothing.
    size_t s = annexb_find_start_code(buf, fill, from);
    if (s >= fill) {
        // Example: fill 100 with no start code drops 98 bytes and keeps 2, since they may be the
        // 00 00 of a start code split across receives.
        size_t drop = fill > 2 ? fill - 2 : 0;
        if (drop)
            log_printf("%s: no start code in %u bytes, dropped\n", what, (unsigned)drop);
        return drop;
    }
    // unit_end keeps the leading zero of a 4-byte start code, so the next unit begins with it.
    s = unit_end(buf, s, from);
    if (s)
        log_printf("%s: %u bytes before the next start code skipped\n", what, (unsigned)s);
    return s;
}

// Returns the bytes consumed; the caller keeps buf[consumed, fill) for the next call. scanPos and
// pictureSeen carry the boundary search across calls, so bytes already searched are not classified
// again.
size_t consume_es_video(OutputConsumer *c, uint8_t *buf, size_t fill, size_t cap, bool lastpacket)
{
    size_t consumed = 0;
    while (!c->failed && !stop_requested(c)) {
        uint8_t *b = buf + consumed;
        size_t n = fill - consumed;
        // Fewer than 4 bytes cannot hold a start code and its type byte.
        if (n < 4)
            break;
        size_t first = annexb_find_start_code(b, n, 0);
        // Data is accepted only when it begins with a start code: at offset 0, or at offset 1
        // behind a zero byte (a 4-byte start code).
        if (first != 0 && !(first == 1 && b[0] == 0)) {
            if (c->videoCodec == VIDEO_CODEC_H264)
                log_printf("h264 frame didn't start with 0 0 0 1\n");
            else
                log_printf("mpeg frame didn't start with 0 0 1: %02x %02x %02x %02x %02x %02x %02x %02x\n", b[0], b[1],
                           b[2], b[3], n > 4 ? b[4] : 0, n > 5 ? b[5] : 0, n > 6 ? b[6] : 0, n > 7 ? b[7] : 0);
            size_t drop = skip_to_start_code(c, b, n, 0, "elementary stream");
            // Nothing to drop leaves the bytes for a later call.
            if (!drop)
                break;
            consumed += drop;
            // Dropping moves the unit's start, so the saved search position and picture flag no
            // longer apply.
            c->scanPos = 0;
            c->pictureSeen = false;
            continue;
        }
        // Look for the start code that begins the next unit.
        size_t pos = c->scanPos > first ? c->scanPos : first;
        size_t boundary = 0;
        bool found = false;
        while (true) {
            size_t sc = annexb_find_start_code(b, n, pos);
            // No complete start code with its type byte. The next call resumes at the partial one,
            // or at the last 3 bytes: for n = 100 with nothing found, scanPos becomes 97.
            if (sc + 4 > n) {
                c->scanPos = sc < n ? sc : (n > 3 ? n - 3 : 0);
                break;
            }
            int kind = start_code_kind(c->videoCodec, b + sc, n - sc);
            // A slice start code whose first_mb_in_slice byte has not arrived cannot be classed as
            // picture or slice yet.
            if (kind == SC_OTHER && c->videoCodec == VIDEO_CODEC_H264 && ((b[sc + 3] & 0x1f) == 1 || (b[sc + 3] & 0x1f) == 5) &&
                sc + 5 > n) {
                c->scanPos = sc;   // its first byte after the header is still to come
                break;
            }
            // A unit ends at the first header or picture start that follows a picture or slice.
            // Requiring sc > first prevents a unit of zero length.
            if (c->pictureSeen && (kind == SC_HEADER || kind == SC_PICTURE) && sc > first) {
                boundary = unit_end(b, sc, first);
                found = true;
                break;
            }
            if (kind == SC_PICTURE || kind == SC_SLICE)
                c->pictureSeen = true;
            // Skipping the 3 start-code bytes keeps the same start code from being found again.
            pos = sc + 3;
        }
        // On the last packet, whatever remains is one final unit, if a picture was seen in it.
        if (!found && lastpacket && c->pictureSeen) {
            boundary = n;
            found = true;
        }
        if (!found) {
            // Nothing consumed and the buffer within OUTPUT_RECEIVE_RESERVE of cap means this unit
            // can never complete. The search starts past its own start code, and with nothing
            // found the whole rest goes.
            if (consumed == 0 && fill + OUTPUT_RECEIVE_RESERVE >= cap) {
                // A full buffer without a complete unit: drop to the next start code.
                size_t drop = skip_to_start_code(c, b, n, first + 3, "elementary stream (no complete unit)");
                if (!drop)
                    drop = n;
                consumed += drop;
                c->scanPos = 0;
                c->pictureSeen = false;
                continue;
            }
            break;
        }
        // Elementary streams carry no timestamps, so 0 is passed.
        decode_unit(c, b, boundary, 0, "video");
        consumed += boundary;
        c->offset += boundary;
        c->scanPos = 0;
        c->pictureSeen = false;
    }
    if (lastpacket)
        c->sink->decode_video(c->sink->user, buf + consumed, 0, 0);
    return consumed;
}

// JPEG: FF D8 FF starts an image; it runs up to the next image's start.
size_t find_soi(const uint8_t *b, size_t n, size_t from)
{
    // memchr searches only up to n - 3, so the four bytes compared at i are always in range. For
    // example, FF D8 FF E0 matches, while FF D8 FF FF does not.
    for (size_t i = from; i + 3 < n;) {
        const void *f = memchr(b + i, 0xff, n - 3 - i);
        if (!f)
            return n;
        i = (size_t)((const uint8_t *)f - b);
        if (b[i + 1] == 0xd8 && b[i + 2] == 0xff && b[i + 3] >= 0xc0 && b[i + 3] != 0xff)
            return i;
        i++;
    }
    return n;
}

size_t consume_jpeg(OutputConsumer *c, uint8_t *buf, size_t fill, size_t cap, bool lastpacket)
{
    size_t consumed = 0;
    while (!c->failed && !stop_requested(c)) {
        uint8_t *b = buf + consumed;
        size_t n = fill - consumed;
        if (n < 4)
            break;
        // Data that does not begin with an image start is dropped up to the next one, or else all
        // but the last 3 bytes, which may begin one.
        if (find_soi(b, n, 0) != 0) {
            log_printf("jpeg frame didn't start with 0xff 0xd8 0xff 0xe0: %02x %02x %02x %02x %02x %02x %02x %02x \n", b[0],
                       b[1], b[2], b[3], n > 4 ? b[4] : 0, n > 5 ? b[5] : 0, n > 6 ? b[6] : 0, n > 7 ? b[7] : 0);
            size_t s = find_soi(b, n, 0);
            size_t drop = s < n ? s : n - 3;
            consumed += drop;
            c->offset += drop;
            continue;
        }
        // The search starts at 4 or later, so the image's own FF D8 FF xx is not found again.
        size_t next = find_soi(b, n, c->scanPos > 4 ? c->scanPos : 4);
        if (next >= n) {
            if (lastpacket) {
                next = n;
            } else if (fill + OUTPUT_RECEIVE_RESERVE >= cap) {
                log_printf("jpeg image larger than the receive buffer, dropped\n");
                // Keeps the last 3 bytes, in case they start the next image.
                consumed += n > 3 ? n - 3 : n;
                c->scanPos = 0;
                continue;
            } else {
                // The next call resumes the search here instead of rescanning the whole image.
                c->scanPos = n > 3 ? n - 3 : 0;
                break;
            }
        }
        c->scanPos = 0;
        c->units++;
        // JPEG images go to decode_jpeg directly, with no keyframe gate; a refused image ends
        // consuming.
        if (c->sink->decode_jpeg(c->sink->user, b, next) < 0)
            c->failed = true;
        consumed += next;
        c->offset += next;
    }
    return consumed;
}

// ---- audio hand-off ----

// The latency check in low-latency mode; true keeps the frame.
bool audio_keep(OutputConsumer *c, uint32_t ts)
{
    // The check runs only in low-latency mode and only when the sink reports a heard timestamp.
    // prevAudioTs is updated even for dropped frames, so each estimate sees the step between
    // consecutive frames.
    bool keep = true;
    uint32_t heard = 0;
    if (c->lowLatency && c->sink->audio_heard && c->sink->audio_heard(c->sink->user, &heard)) {
        if (latency_estimate(&c->latency, heard, ts, c->prevAudioTs)) {
            keep = false;
            c->audioDropped++;
        }
    }
    c->prevAudioTs = ts;
    return keep;
}

// ---- transport stream ----

void ts_audio(OutputConsumer *c, uint8_t *buf, size_t fill)
{
    TsContext *ts = c->ts;
    if (ts->audio.stream_type != TS_TYPE_AAC)
        return;   // only AAC is played
    // The timestamp of the PES that ts_demux_feed just completed.
    uint32_t pts = ts->ready_pts;
    if (!c->audioStarted) {
        c->audioStarted = true;
        c->sink->audio_start(c->sink->user, 1);
        log_printf("%s: ts audio format AAC track %d\n", "outputThrFxn", ts->audio.pid);
        log_printf("%s: ts audio initial ts=%u\n", "outputThrFxn", pts);
        // prevAudioTs is set one 1920-tick step before the first pts, so the first latency check
        // sees a regular step.
        latency_start(&c->latency, 1920);
        c->prevAudioTs = pts - 1920;
    }
    if (!audio_keep(c, pts))
        return;
    size_t capacity = 0;
    uint8_t *dst = c->sink->audio_get(c->sink->user, &capacity);
    // With no free playback buffer the frame is counted as dropped, and its PES stays unparsed.
    if (!dst) {
        if (c->lowLatency)
            log_printf("warning: sound playback fifo is empty\n");
        c->audioDropped++;
        return;
    }
    // The demuxer copies the completed PES payload into the sink's buffer, bounded by capacity.
    int n = ts_demux_parse(ts, ts->audio.pid, dst, capacity, buf, fill);
    if (n <= 0) {
        c->sink->audio_put(c->sink->user, 0, 0);   // too large or cut short: dropped, logged
        return;
    }
    if (c->sink->audio_put(c->sink->user, (size_t)n, pts) < 0)
        c->failed = true;
    else
        c->audioFrames++;
}

// Stream types not played give -1, which ts_video treats as fatal.
int ts_codec_of(uint8_t type)
{
    switch (type) {
    case TS_TYPE_H264:
        return VIDEO_CODEC_H264;
    case TS_TYPE_MPEG4_VIDEO:
        return VIDEO_CODEC_MPEG4;
    case TS_TYPE_MPEG2_VIDEO:
        return VIDEO_CODEC_MPEG2;
    default:
        return -1;
    }
}

void ts_video(OutputConsumer *c, uint8_t *buf, size_t fill)
{
    TsContext *ts = c->ts;
    // The first video PES picks the codec and creates the decoder, once per consumer.
    if (c->videoCodec == VIDEO_CODEC_NONE) {
        int codec = ts_codec_of(ts->video.stream_type);
        if (codec < 0) {
            log_printf("%s %d: unknown TS mux format: %x\n", "outputThrFxn", __LINE__, ts->video.stream_type);
            c->failed = true;
            return;
        }
        c->videoCodec = codec;
        c->label = codec_label(codec);
        log_printf("%s: MPEG-TS video format %s track %d  (%ld)\n", "outputThrFxn", c->label, ts->video.pid,
                   (long)ts->ready_pts);
        if (c->sink->create_video(c->sink->user, codec, false) < 0) {
            log_printf("%s %d: failed to create video decoder %s\n", "outputThrFxn", __LINE__, c->label);
            c->failed = true;
            return;
        }
    }
    // OUTPUT_ASSEMBLY_PAD bytes are held back so the zeroing after the payload stays inside the
    // assembly buffer.
    int n = ts_demux_parse(ts, ts->video.pid, c->assembly, OUTPUT_ASSEMBLY_SIZE - OUTPUT_ASSEMBLY_PAD, buf, fill);
    if (n <= 0)
        return;   // logged by the demuxer; the PES is dropped
    memset(c->assembly + n, 0, OUTPUT_ASSEMBLY_PAD);
    decode_unit(c, c->assembly, (size_t)n, ts->ready_pts, "MPEG-TS video");
}

size_t consume_ts(OutputConsumer *c, uint8_t *buf, size_t fill, size_t cap, bool lastpacket)
{
    TsContext *ts = c->ts;
    // Tells the demuxer this is the last packet, so it may complete a PES without waiting for the
    // next one to start.
    ts->flush = lastpacket;
    while (!c->failed && !stop_requested(c)) {
        // Each call yields the PID of one completed PES, or 0 or less when no more can be
        // completed from these bytes.
        int pid = ts_demux_feed(ts, buf, fill);
        if (pid <= 0)
            break;
        if (pid == ts->audio.pid)
            ts_audio(c, buf, fill);
        else if (pid == ts->video.pid)
            ts_video(c, buf, fill);
    }
    size_t consumed = ts_demux_consumed(ts);
    // No progress with a full buffer: the pending PES can never complete.
    if (consumed == 0 && fill + OUTPUT_RECEIVE_RESERVE >= cap) {
        // One PES fills the buffer: it cannot complete, so it goes.
        consumed = ts->scan_pos > 0 ? (size_t)ts->scan_pos : fill;
        log_printf("%s: receive buffer full without a complete PES, %u bytes dropped\n", "outputThrFxn",
                   (unsigned)consumed);
    }
    if (consumed > fill)
        consumed = fill;
    // Tells the demuxer how many bytes leave the front, so its positions match the buffer after
    // the caller shifts it.
    ts_demux_discard(ts, consumed);
    c->offset += consumed;
    if (lastpacket) {
        if (c->videoCodec != VIDEO_CODEC_NONE)
            c->sink->decode_video(c->sink->user, c->assembly, 0, 0);
        // After the last packet, failed makes every later output_consume return 0.
        c->failed = true;
    }
    return consumed;
}

// ---- MP4 in stream-buffer mode ----

uint32_t to90k(uint64_t t, uint32_t scale)
{
    // Converts track time to 90 kHz. Example: t = 48000 at scale 48000 gives 90000. The product is
    // computed in 64 bits; a scale of 0 is treated as 90 kHz.
    if (scale == 0 || scale == 90000)
        return (uint32_t)t;
    return (uint32_t)(t * 90000 / scale);
}

uint32_t find_track(mp4_muxer *m, uint32_t a, uint32_t b, uint32_t *fourcc)
{
    // Track ids are tried from 1 upward. The first id without a fourcc ends the search, so tracks
    // after a gap are never found.
    for (uint32_t id = 1; id < 64; id++) {
        uint32_t f = mp4_get_fourcc(m, id);
        if (f == 0)
            return 0;
        if (f == a || f == b) {
            *fourcc = f;
            return id;
        }
    }
    return 0;
}

void mp4_audio(OutputConsumer *c, const uint8_t *p, uint32_t len)
{
    // The first audio sample finds the track, reads its timescale and starts playback before it is
    // queued.
    if (!c->audioStarted) {
        uint32_t f = 0;
        c->audioTrack = find_track(c->mp4, MP4_FOURCC('m', 'p', '4', 'a'), MP4_FOURCC('m', 'p', '4', 'a'), &f);
        if (!c->audioTrack) {
            log_printf("%s: mp4 audio sample without an AAC track, dropped\n", "outputThrFxn");
            return;
        }
        c->audioStarted = true;
        c->audioScale = mp4_get_timescale(c->mp4, c->audioTrack);
        c->sink->audio_start(c->sink->user, 0);
        log_printf("%s: mp4 audio format AAC track %d\n", "outputThrFxn", c->audioTrack);
        // mp4_track_advance_ts is called once per sample in both branches, keeping the timestamps
        // in step with the samples.
        uint32_t ts = to90k(mp4_track_advance_ts(c->mp4, c->audioTrack), c->audioScale);
        log_printf("%s: mp4 audio initial ts=%u\n", "outputThrFxn", ts);
        uint32_t interval = to90k(mp4_track_duration(c->mp4, c->audioTrack), c->audioScale);
        // The track's sample duration sets the latency interval; a duration of 0 falls back to
        // 1920.
        latency_start(&c->latency, interval ? interval : 1920);
        c->prevAudioTs = ts - c->latency.interval;
        if (!audio_keep(c, ts))
            return;
        size_t capacity = 0;
        uint8_t *dst = c->sink->audio_get(c->sink->user, &capacity);
        if (!dst) {
            c->audioDropped++;
            return;
        }
        // The first sample is cut to the sink's capacity without a log line; later samples log the
        // cut.
        size_t n = len < capacity ? len : capacity;
        memcpy(dst, p, n);
        if (c->sink->audio_put(c->sink->user, n, ts) < 0)
            c->failed = true;
        else
            c->audioFrames++;
        return;
    }
    uint32_t ts = to90k(mp4_track_advance_ts(c->mp4, c->audioTrack), c->audioScale);
    if (!audio_keep(c, ts))
        return;
    size_t capacity = 0;
    uint8_t *dst = c->sink->audio_get(c->sink->user, &capacity);
    if (!dst) {
        c->audioDropped++;
        return;
    }
    if (len > capacity)
        log_printf("%s: audio sample of %u bytes cut to %u\n", "outputThrFxn", len, (unsigned)capacity);
    size_t n = len < capacity ? len : capacity;
    memcpy(dst, p, n);
    if (c->sink->audio_put(c->sink->user, n, ts) < 0)
        c->failed = true;
    else
        c->audioFrames++;
}

// Reads a big-endian 32-bit value; the caller must have 4 bytes at p.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Bad input in a received MP4 stream. Over a connection the stream ends, and its sender with it;
// an input with no sender to end (UDP) drops what it holds and looks for the next box that can
// start a stream, so one bad datagram cannot keep every later sender out.
void mp4_bad_input(OutputConsumer *c, const char *why)
{
    // c->resync chooses between ending the stream and dropping data until a box that can start
    // one.
    c->badInputs++;
    if (!c->resync) {
        log_printf("%s: mp4 stream error: %s\n", "outputThrFxn", why);
        c->failed = true;
        return;
    }
    log_printf("%s: mp4 stream error: %s; dropped up to the next ftyp, moov, moof or styp\n", "outputThrFxn", why);
    c->resyncing = true;
    c->resyncDropped = 0;
}

// Length-prefixed NAL units become start codes, every one of the sample; false when a length
// runs past the sample.
bool lengths_to_start_codes(uint8_t *p, uint32_t len)
{
    // Works in place: each 4-byte length becomes 00 00 00 01, so the sample's size is unchanged.
    // Example: len 10 with a length of 6 at 0 gives pos 10 == len, which is true. Comparing n with
    // len - pos - 4 cannot overflow, since pos + 4 <= len.
    uint32_t pos = 0;
    while (pos + 4 <= len) {
        uint32_t n = be32(p + pos);
        if (n > len - pos - 4)
            return false;
        p[pos] = 0;
        p[pos + 1] = 0;
        p[pos + 2] = 0;
        p[pos + 3] = 1;
        pos += 4 + n;
    }
    // 1 to 3 trailing bytes after the last NAL make the sample invalid.
    return pos == len;
}

bool is_video_sample(const uint8_t *p, uint32_t len)
{
    if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return true;
    if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return true;
    if (len < 4)
        return false;
    // A chain of 4-byte lengths that ends exactly at the sample's end.
    uint32_t pos = 0;
    while (pos + 4 <= len) {
        uint32_t n = be32(p + pos);
        // Unlike lengths_to_start_codes, a zero length rejects the sample here.
        if (n == 0 || n > len - pos - 4)
            return false;
        pos += 4 + n;
    }
    return pos == len;
}

// buf, fill and cap describe the receive buffer around the sample, so the decoder configuration
// can be placed just in front of it.
void mp4_video(OutputConsumer *c, uint8_t *buf, size_t fill, size_t cap, uint8_t *p, uint32_t len)
{
    bool first = !c->videoStarted;
    if (first) {
        uint32_t f = 0;
        c->videoTrack = find_track(c->mp4, MP4_FOURCC('a', 'v', 'c', '1'), MP4_FOURCC('m', 'p', '4', 'v'), &f);
        if (!c->videoTrack) {
            log_printf("%s %d: failed to determine mp4 video format \n", "outputThrFxn", __LINE__);
            mp4_bad_input(c, "a video sample without a video track");
            return;
        }
        // find_track matched one of two fourccs: avc1 means H.264, anything else means mp4v
        // (MPEG-4).
        c->videoCodec = f == MP4_FOURCC('a', 'v', 'c', '1') ? VIDEO_CODEC_H264 : VIDEO_CODEC_MPEG4;
        c->label = codec_label(c->videoCodec);
        c->videoScale = mp4_get_timescale(c->mp4, c->videoTrack);
        log_printf("%s: mp4 video format %s track %d  (%ld)\n", "outputThrFxn", c->label, c->videoTrack, 0l);
        if (c->sink->create_video(c->sink->user, c->videoCodec, false) < 0) {
            log_printf("%s %d: failed to create video decoder %s\n", "outputThrFxn", __LINE__, c->label);
            c->failed = true;
            return;
        }
        c->videoStarted = true;
    }
    uint32_t ts = to90k(mp4_track_advance_ts(c->mp4, c->videoTrack), c->videoScale);
    // H.264 samples already in start-code form pass unchanged; others are converted in place, and
    // a broken length chain drops the sample.
    if (c->videoCodec == VIDEO_CODEC_H264 && !(len >= 3 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (len >= 4 && p[2] == 0 && p[3] == 1)))) {
        if (!lengths_to_start_codes(p, len)) {
            log_printf("%s: mdat error len=%d %02x %02x %02x %02x %02x %02x %02x %02x\n", "outputThrFxn", len, p[0],
                       len > 1 ? p[1] : 0, len > 2 ? p[2] : 0, len > 3 ? p[3] : 0, len > 4 ? p[4] : 0,
                       len > 5 ? p[5] : 0, len > 6 ? p[6] : 0, len > 7 ? p[7] : 0);
            return;
        }
    }
    uint8_t *unit = p;
    size_t ulen = len;
    if (!c->keyframeSeen) {
        // The decoder configuration goes in front of the first picture the decoder gets.
        uint32_t cl = mp4_get_config_length(c->mp4);
        if (cl > 0) {
            // room is the number of buffer bytes in front of the sample. When the configuration
            // fits there, it is written directly before the sample, so both are contiguous without
            // moving the sample.
            size_t room = (size_t)(p - buf);
            size_t used = fill;
            log_printf("%s: decoderData length %d, insertion space %ld (%lu)\n", "outputThrFxn", cl, (long)room,
                       (unsigned long)used);
            if (room >= cl) {
                uint8_t *tmp = static_cast<uint8_t *>(malloc(cl));
                if (tmp && mp4_get_parameter_data(c->mp4, tmp) == 0) {
                    memcpy(p - cl, tmp, cl);
                    unit = p - cl;
                    ulen = len + cl;
                }
                free(tmp);
            } else if (cl <= cap - used && len <= cap - used - cl) {
                if (mp4_get_parameter_data(c->mp4, buf + used) == 0) {
                    memmove(buf + used + cl, p, len);
                    unit = buf + used;
                    ulen = cl + len;
                }
            } else {
                log_printf("%s: no room for %u bytes of decoder configuration, sample decoded without\n", "outputThrFxn",
                           cl);
            }
        }
        if (first)
            log_printf("%s: mp4 video initial ts=%u\n", "outputThrFxn", ts);
    }
    // The check covers the configuration plus the sample, the same bytes the decoder will get.
    if (!c->keyframeSeen && !output_is_keyframe(c->videoCodec, unit, ulen)) {
        log_printf("not an i-frame %02x %02x %02x %02x %02x %02x %02x\n", p[0], len > 1 ? p[1] : 0, len > 2 ? p[2] : 0,
                   len > 3 ? p[3] : 0, len > 4 ? p[4] : 0, len > 5 ? p[5] : 0, len > 6 ? p[6] : 0);
        return;
    }
    c->keyframeSeen = true;
    c->units++;
    int r = c->sink->decode_video(c->sink->user, unit, ulen, ts);
    if (r < 0) {
        log_printf("%s %d: failed to decode video\n", "outputThrFxn", __LINE__);
        // Unlike elementary streams, a refused sample counts as bad input and may end the stream.
        mp4_bad_input(c, "a video sample the decoder refused");
    }
}

// Why the top-level box the reader waits for at b can never be read, or null.
const char *pending_box_fault(const OutputConsumer *c, const uint8_t *b, size_t n, size_t cap)
{
    // Returns null while fewer than 8 header bytes are present, since nothing is known yet.
    if (n < 8)
        return nullptr;
    uint64_t size = be32(b);
    if (size == 0)   // runs to the end of the stream, which an input with no sender never reaches
        return c->resync ? "a box of size 0 on an input that never ends" : nullptr;
    // A size of 1 means the real size is the 64-bit value at bytes 8 to 15, so 16 bytes are
    // needed.
    if (size == 1) {
        if (n < 16)
            return nullptr;
        size = (uint64_t)be32(b + 8) << 32 | be32(b + 12);
    }
    if (size + OUTPUT_RECEIVE_RESERVE > cap)
        return "mp4 box larger than the receive buffer";
    return nullptr;
}

// Over a datagram input a box that waits for its rest may be a bad datagram's claim, and a sender
// that starts anew writes its ftyp at once: one in the bytes of the box means the box ended
// there. Searched once for each byte held (scanPos: how far the box's bytes were searched).
bool new_movie_inside(OutputConsumer *c, const uint8_t *b, size_t n, size_t cap)
{
    // Only inputs that resync are searched, and a box needs its 8-byte header plus an ftyp header
    // inside it.
    if (!c->resync || n < 16)
        return false;
    size_t from = c->scanPos > 8 ? c->scanPos : 8;
    while (from + 8 <= n) {
        const void *f = memmem(b + from + 4, n - from - 4, "ftyp", 4);
        if (!f)
            break;
        // "ftyp" is the type field, so its box begins 4 bytes earlier; a match counts only with a
        // size that is plausible and fits the buffer.
        size_t at = (size_t)((const uint8_t *)f - b) - 4;
        uint32_t size = be32(b + at);
        if (size >= 16 && size % 4 == 0 && size + OUTPUT_RECEIVE_RESERVE <= cap)
            return true;
        from = at + 1;
    }
    // Example: n = 100 gives scanPos 93, so the next call searches for a type from 97 on; no ftyp
    // that starts in the last 3 bytes is missed.
    c->scanPos = n - 7;
    return false;
}

// A new movie begins: its tracks, decoder configuration and first keyframe are read afresh.
void mp4_restart(OutputConsumer *c)
{
    // The new reader is made before the old one is deleted, so a failure leaves the current reader
    // in place.
    mp4_muxer *fresh = mp4_new_reader();
    if (!fresh) {
        log_printf("%s: no memory for the mp4 reader\n", "outputThrFxn");
        c->failed = true;
        return;
    }
    mp4_delete(c->mp4);
    c->mp4 = fresh;
    c->videoStarted = c->audioStarted = c->keyframeSeen = false;
    c->videoTrack = c->audioTrack = 0;
}

// Bytes to drop before the next box that can start a stream: ftyp or moov, and once a movie is
// known moof or styp (a fragment means nothing without one), of a size the buffer can hold.
// Found, the stream goes on from there; otherwise all but a possible header's start is dropped.
size_t mp4_seek_start(OutputConsumer *c, const uint8_t *b, size_t n, size_t cap)
{
    const uint32_t ftyp = MP4_FOURCC('f', 't', 'y', 'p'), moov = MP4_FOURCC('m', 'o', 'o', 'v');
    const uint32_t moof = MP4_FOURCC('m', 'o', 'o', 'f'), styp = MP4_FOURCC('s', 't', 'y', 'p');
    // A movie counts as known once track 1 has a fourcc.
    bool movie = mp4_get_fourcc(c->mp4, 1) != 0;
    // Each offset is tried as a box header; a match needs a size of at least 8 that fits the
    // buffer.
    for (size_t i = 0; i + 8 <= n; i++) {
        uint32_t type = be32(b + i + 4);
        if (type != ftyp && type != moov && !(movie && (type == moof || type == styp)))
            continue;
        uint32_t size = be32(b + i);
        if (size < 8 || size + OUTPUT_RECEIVE_RESERVE > cap)
            continue;
        c->resyncing = false;
        c->scanPos = 0;
        c->resyncDropped += i;
        log_printf("%s: mp4 stream goes on at a %c%c%c%c box, %llu bytes dropped\n", "outputThrFxn", (char)(type >> 24),
                   (char)(type >> 16), (char)(type >> 8), (char)type, (unsigned long long)c->resyncDropped);
        // ftyp and moov start a new movie; moof and styp continue the current one.
        if (type == ftyp || type == moov)
            mp4_restart(c);
        return i;
    }
    // The last 7 bytes are kept, since a header's first 7 bytes may lie there.
    size_t drop = n > 7 ? n - 7 : 0;
    c->resyncDropped += drop;
    return drop;
}

size_t consume_mp4(OutputConsumer *c, uint8_t *buf, size_t fill, size_t cap, bool lastpacket)
{
    size_t consumed = 0;
    while (!c->failed && !stop_requested(c)) {
        uint8_t *b = buf + consumed;
        size_t n = fill - consumed;
        if (c->resyncing) {
            // While resyncing, the reader gets no bytes; mp4_seek_start decides what to drop.
            consumed += mp4_seek_start(c, b, n, cap);
            if (c->resyncing)
                break;
            continue;
        }
        // The reader gets every held byte. mp4_get_mdat then yields samples that point into them,
        // and mp4_buf_drain reports how many bytes the reader finished with.
        mp4_buf_put(c->mp4, b, (uint32_t)n);
        if (lastpacket)
            mp4_buf_last(c->mp4);
        const uint8_t *payload = nullptr;
        uint32_t len = 0;
        while (!c->failed && !c->resyncing && !stop_requested(c) && mp4_get_mdat(c->mp4, &payload, &len)) {
            // Empty samples and any sample outside the bytes given to the reader are skipped.
            if (len == 0 || payload < b || payload + len > b + n)
                continue;
            // The sample is rewritten in place by mp4_video, so it needs a non-const pointer into
            // the buffer.
            uint8_t *p = b + (payload - b);
            // A video sample starts with a start code or a 4-byte length, and such a length has a
            // zero first byte for any NAL under 16 MiB. A nonzero first byte is therefore taken as
            // audio.
            if (p[0] != 0)
                mp4_audio(c, p, len);
            else if (is_video_sample(p, len))
                mp4_video(c, b, n, cap - consumed, p, len);
            else
                log_printf("unknown mdat len=%d: %02x %02x %02x %02x\n", len, p[0], len > 1 ? p[1] : 0,
                           len > 2 ? p[2] : 0, len > 3 ? p[3] : 0);
        }
        size_t used = mp4_buf_drain(c->mp4);
        consumed += used;
        if (mp4_has_error(c->mp4)) {
            mp4_bad_input(c, mp4_strerror(c->mp4));
            // When bad input ends the stream, everything held is reported as consumed.
            if (c->failed)
                return fill;
            mp4_set_error(c->mp4, MP4_ERR_NONE);
            c->scanPos = 0;
            // When the reader stopped at the bad box, one byte is dropped so the look continues
            // past its start.
            if (used == 0)
                consumed++;   // the reader stopped at the bad box: the look goes on past its start
            continue;
        }
        if (c->resyncing || c->failed)
            continue;
        b = buf + consumed;
        n = fill - consumed;
        // On the last packet with nothing more read, the stream ends, after a zero-length decode
        // if video started.
        if (used == 0 && lastpacket) {
            if (c->videoStarted)
                c->sink->decode_video(c->sink->user, b, 0, 0);
            c->failed = true;
            break;
        }
        // A 20-byte header that begins 0x14 followed by 2 or 3 is dropped from between boxes.
        if (n >= 20 && b[0] == 0x14 && (b[1] == 2 || b[1] == 3)) {
            log_printf("%s: usb packet header detected in payload data\n", "outputThrFxn");
            consumed += 20;
            continue;
        }
        if (used > 0)
            c->scanPos = 0;   // a new box waits
        const char *why = pending_box_fault(c, b, n, cap);
        if (!why && new_movie_inside(c, b, n, cap))
            why = "an ftyp inside a box still to come";
        if (why) {
            c->scanPos = 0;
            mp4_bad_input(c, why);
            if (c->failed)
                return fill;
            consumed++;   // the box claimed what follows: the look begins past its start
            continue;
        }
        // The box is valid and only waits for more bytes.
        break;
    }
    c->offset += consumed;
    return consumed;
}

// ---- keyframes ----

bool h264_has_idr(const uint8_t *d, size_t len)
{
    // Any NAL of type 5 anywhere in the unit makes it a keyframe.
    size_t pos = 0;
    const uint8_t *nal;
    size_t n;
    while (annexb_next_nal(d, len, &pos, &nal, &n))
        if (n > 0 && (nal[0] & 0x1f) == 5)
            return true;
    return false;
}

// The first picture of the unit, after any headers.
bool picture_is_intra(int codec, const uint8_t *d, size_t len)
{
    size_t pos = 0;
    while (true) {
        // Headers before the first picture are skipped. For MPEG-4, vop_coding_type 0 in the top
        // two bits means an I-VOP. For MPEG-2, picture_coding_type, after the 10-bit
        // temporal_reference, is 1 for I.
        size_t sc = annexb_find_start_code(d, len, pos);
        if (sc + 4 > len)
            return false;
        uint8_t x = d[sc + 3];
        if (codec == VIDEO_CODEC_MPEG4 && x == 0xb6)
            return sc + 4 < len && (d[sc + 4] >> 6) == 0;
        if (codec == VIDEO_CODEC_MPEG2 && x == 0x00)
            return sc + 5 < len && ((d[sc + 5] >> 3) & 7) == 1;
        pos = sc + 3;
    }
}

} // namespace

bool output_is_keyframe(int codec, const uint8_t *d, size_t len)
{
    if (codec == VIDEO_CODEC_H264)
        return h264_has_idr(d, len);
    if (codec == VIDEO_CODEC_MPEG4 || codec == VIDEO_CODEC_MPEG2)
        return picture_is_intra(codec, d, len);
    // For any other codec, JPEG included, every unit counts as a keyframe.
    return true;
}

// In the MP4 (mux 3) and TS (mux 1) paths, the codec is learnt later from the stream. Elementary
// streams take it from the format and accept only H.264, MPEG-4 and JPEG; MPEG-2 arrives only
// through TS.
int output_consumer_init(OutputConsumer *c, const OutputSink *sink, int format, bool lowLatency)
{
    *c = OutputConsumer{};
    c->sink = sink;
    c->format = format;
    c->lowLatency = lowLatency;
    c->label = "none";
    int mux = stream_mode_mux_type(format);
    if (mux == 3 || mux == 1) {
        c->path = mux == 3 ? OUTPUT_PATH_MP4 : OUTPUT_PATH_TS;
        c->videoCodec = VIDEO_CODEC_NONE;
        c->audioType = AUDIO_TYPE_NONE;
        c->label = mux == 3 ? "MP4 no video" : "MPEG-TS no video";
        if (mux == 3) {
            c->mp4 = mp4_new_reader();
            if (!c->mp4)
                return -1;
        } else {
            c->ts = tsmux_new();
            c->assembly = static_cast<uint8_t *>(malloc(OUTPUT_ASSEMBLY_SIZE));
            if (!c->ts || !c->assembly) {
                // c was zeroed first, so output_consumer_done frees only what was allocated.
                output_consumer_done(c);
                return -1;
            }
        }
        return 0;
    }
    c->path = OUTPUT_PATH_ES;
    c->videoCodec = stream_mode_video_codec(format);
    c->audioType = stream_mode_audio_type(format);
    if (c->videoCodec != VIDEO_CODEC_H264 && c->videoCodec != VIDEO_CODEC_MPEG4 && c->videoCodec != VIDEO_CODEC_JPEG)
        return -1;
    c->label = codec_label(c->videoCodec);
    return 0;
}

void output_consumer_done(OutputConsumer *c)
{
    if (c->mp4)
        mp4_delete(c->mp4);
    if (c->ts)
        tsmux_free(c->ts);
    free(c->assembly);
    // The pointers are cleared, so calling output_consumer_done a second time does nothing.
    c->mp4 = nullptr;
    c->ts = nullptr;
    c->assembly = nullptr;
}

// Returns the bytes the caller may drop from the buffer's front, never more than fill; after a
// failure or the last packet it returns 0.
size_t output_consume(OutputConsumer *c, uint8_t *buf, size_t fill, size_t cap, bool lastpacket)
{
    if (c->failed)
        return 0;
    size_t n = 0;
    switch (c->path) {
    case OUTPUT_PATH_TS:
        n = consume_ts(c, buf, fill, cap, lastpacket);
        break;
    case OUTPUT_PATH_MP4:
        n = consume_mp4(c, buf, fill, cap, lastpacket);
        break;
    default:
        if (c->videoCodec == VIDEO_CODEC_JPEG)
            n = consume_jpeg(c, buf, fill, cap, lastpacket);
        else
            n = consume_es_video(c, buf, fill, cap, lastpacket);
        // The elementary-stream paths end on the last packet; later calls return 0.
        if (lastpacket)
            c->failed = true;
        break;
    }
    return n > fill ? fill : n;
}
