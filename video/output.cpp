// The output thread: owns stream 3, opens the network input on each start, runs receive rounds
// and the consume step, and drives the decoders and the hand-offs to display and playback.
#include "video/output.h"

#include "audio/playback.h"
#include "core/log.h"
#include "core/param.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/threads.h"
#include "platform/codec_dec.h"
#include "streams/stream.h"
#include "streams/stream_mode.h"
#include "video/capture.h"
#include "video/display.h"
#include "video/framecopy.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/time.h>

namespace {

// FRAME_BUFFERS sizes both the picture buffer table and the pending ring, so the ring can hold
// every picture buffer at once; AUDIO_WAIT_MS bounds each wait for a free playback record in
// sink_audio_get.
enum { FRAME_BUFFERS = 18, FRAME_SIZE = 0xbd000, AUDIO_WAIT_MS = 100 };

// All the thread's state for stream 3: decoders, buffers, receive and consume state, and the ring
// of pictures waiting for display records; one instance serves both the thread loop and the sink
// callbacks, which get it back through the user pointer.
struct Output {
    OutputEnv *env;
    StreamRunState run;
    Engine_Handle engine = nullptr;
    BufTab_Handle frames = nullptr;
    Buffer_Handle hRx = nullptr;
    // A one-byte reference buffer whose user pointer, size and used count are pointed at each unit
    // before decoding, so the decoders read the unit where it lies in the receive buffer.
    Buffer_Handle hRef = nullptr;
    Vdec2_Handle vdec = nullptr;
    // The codec the current vdec was made for; sink_create_video compares it to decide whether to
    // keep the decoder or make a new one.
    int vdecCodec = 0;
    Idec1_Handle idec = nullptr;
    OutputReceiveState rs;
    OutputConsumer cons;
    OutputSink sink;
    // The playback record taken by sink_audio_get and not yet handed on; it is given back on the
    // next get, consumed by sink_audio_put, or returned by stop_sequence.
    FrameMessage *audioRec = nullptr;
    bool hasAudio = false;      // the format carries audio: pace pictures by its clock
    // Counts pictures handed to the display; it becomes each record's sequence number (the first
    // picture gets 1) and is passed to every receive round.
    uint32_t framesDecoded = 0;
    bool firstFrame = true;
    uint64_t decodeUs = 0;
    uint64_t startUs = 0;
    int width = 0, height = 0;
    // Decoded pictures waiting for a display record, oldest first. With sound the thread must
    // read on past the pictures the display holds: the transport stream carries a picture's
    // audio later than the picture, and the card starts only once its buffer is full.
    struct Pending {
        // While a picture waits here its buffer carries use-mask bit 2, so the buffer table does
        // not hand it out again.
        Buffer_Handle buf;
        uint32_t ts;
    } pending[FRAME_BUFFERS];
    // pendingHead is the oldest slot and a new picture goes to (head + count) % 18; for example
    // head 16 and count 3 put it in slot 1.
    int pendingHead = 0, pendingCount = 0;
};

Output out;

uint64_t now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // For example 2 s and 500000 ns give 2000500 µs.
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}

void sleep_ms(int ms)
{
    // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes {1, 500000000}.
    timespec t = {ms / 1000, (long)(ms % 1000) * 1000000l};
    nanosleep(&t, nullptr);
}

bool stopping(Output *o)
{
    return quit_requested() != 0 || stream_stop_pending(&o->run) != 0;
}

// A free display record, waiting in 10 ms steps while the display shows decoded video (not
// at all when wait is false).
FrameMessage *display_record(Output *o, bool wait = true)
{
    DisplayEnv *d = o->env->display;
    while (true) {
        // Records come back from the display on hToOutput; a successful get with a null message
        // counts as none.
        void *m = nullptr;
        if (Fifo_get_nonblocking(d->hToOutput, &m) == Dmai_EOK && m)
            return static_cast<FrameMessage *>(m);
        // Without wait this is a single non-blocking try; with wait it still gives up once the
        // display leaves decoded mode or quit is requested, so callers must handle null.
        if (!wait || d->mode != DISPLAY_DECODED || quit_requested())
            return nullptr;
        pollfd p = {Fifo_getFd(d->hToOutput), POLLIN, 0};
        // Waits up to 10 ms for the fifo to become readable, then tries again.
        poll(&p, 1, 10);
    }
}

// Pacing follows the audio clock, and only once audio of this stream has been played.
void update_pacing(Output *o)
{
    uint32_t offset = 0;
    // Pacing by audio needs both a format with audio and a playback clock, which playback_clock
    // reports only once audio has been played; until then the display shows pictures unpaced.
    if (o->hasAudio && playback_clock(&offset)) {
        display_clock_base = offset;
        o->env->display->pacing = 1;
    } else {
        o->env->display->pacing = 0;
    }
}

// Hands one picture over on record m.
int display_hand(Output *o, FrameMessage *m, Buffer_Handle buf, uint32_t ts)
{
    DisplayEnv *d = o->env->display;
    update_pacing(o);
    m->sequence = ++o->framesDecoded;
    // A decoded picture is never passthrough, whatever the record carried from its last use.
    m->flags &= (uint8_t)~FRAME_FLAG_PASSTHROUGH;
    m->timestamp = ts;
    m->frame = buf;
    // Bit 2 marks the buffer as held by the display; on a fifo failure it is cleared again so the
    // buffer is not lost, and stop_sequence waits for this bit to clear.
    Buffer_setUseMask(buf, (uint16_t)(Buffer_getUseMask(buf) | 2));
    if (Fifo_put(d->hFromCapture, m) != Dmai_EOK) {
        log_printf("%s %d: error putting fifo to display\n", o->env->name, __LINE__);
        Buffer_freeUseMask(buf, 2);
        return -1;
    }
    return 0;
}

// Precondition: pendingCount > 0. The picture is discarded and its buffer freed of bit 2.
void pending_drop_oldest(Output *o)
{
    Buffer_freeUseMask(o->pending[o->pendingHead].buf, 2);
    o->pendingHead = (o->pendingHead + 1) % FRAME_BUFFERS;
    o->pendingCount--;
}

// Hands waiting pictures to the display while it has records; with wait, at least the oldest
// (waiting for a record as long as the display shows decoded video). -1 on fifo errors.
int pending_flush(Output *o, bool wait)
{
    // Order is kept: pictures leave oldest first, and only once a record is in hand.
    while (o->pendingCount > 0) {
        FrameMessage *m = display_record(o, wait);
        if (!m) {
            if (!wait)
                return 0;
            // Null despite waiting means the display no longer shows decoded video, so every
            // waiting picture is discarded rather than held.
            while (o->pendingCount > 0)   // not showing decoded video: dropped
                pending_drop_oldest(o);
            return 0;
        }
        // Only the first record is waited for; later ones are taken only if already free.
        wait = false;
        // Copied before the head advances, since a failed hand-off still leaves the slot released
        // from the ring.
        Output::Pending p = o->pending[o->pendingHead];
        o->pendingHead = (o->pendingHead + 1) % FRAME_BUFFERS;
        o->pendingCount--;
        if (display_hand(o, m, p.buf, p.ts) < 0)
            return -1;
    }
    return 0;
}

int output_display_put(Output *o, Buffer_Handle buf, uint32_t ts)
{
    // Older pictures go first so a new picture never overtakes one already waiting.
    if (pending_flush(o, false) < 0)
        return -1;
    if (o->pendingCount == 0) {
        // With nothing waiting the picture may go straight to a record: without audio the thread
        // waits for one, with audio it does not wait but queues, so reading can continue and
        // deliver the audio that comes later.
        FrameMessage *m = display_record(o, !o->hasAudio);
        if (m)
            return display_hand(o, m, buf, ts);
        if (!o->hasAudio)
            return 0;   // not showing decoded video: the picture is dropped
    }
    // A full ring (18 pictures) first waits until the oldest is handed over, making room for this
    // one.
    if (o->pendingCount == FRAME_BUFFERS && pending_flush(o, true) < 0)
        return -1;
    Buffer_setUseMask(buf, (uint16_t)(Buffer_getUseMask(buf) | 2));
    o->pending[(o->pendingHead + o->pendingCount) % FRAME_BUFFERS] = {buf, ts};
    o->pendingCount++;
    return 0;
}

// A free picture buffer; waits while the display holds pictures, never past a stop or quit.
Buffer_Handle free_frame(Output *o)
{
    // Loops until a buffer is free, handing waiting pictures to the display first, since their
    // buffers are the ones held.
    while (true) {
        Buffer_Handle b = BufTab_getFreeBuf(o->frames);
        if (b)
            return b;
        if (o->pendingCount > 0) {
            // The waiting pictures hold the buffers: the oldest goes to the display first.
            if (pending_flush(o, true) < 0)
                return nullptr;
            continue;
        }
        // When every display record is already back on the output side the display holds no
        // picture, so no buffer can come free by waiting; the use masks are logged and null
        // returned.
        if (Fifo_getNumEntries(o->env->display->hToOutput) >= DISPLAY_MESSAGES) {
            for (int i = 0; i < BufTab_getNumBufs(o->frames); i++)
                log_printf("Buffer %d use is %d\n", i, Buffer_getUseMask(BufTab_getBuf(o->frames, i)));
            return nullptr;
        }
        if (stopping(o))
            return nullptr;
        // Otherwise retries every 40 ms until a buffer frees or a stop or quit is pending.
        sleep_ms(40);
    }
}

int sink_create_video(void *user, int codec, bool recreate)
{
    Output *o = static_cast<Output *>(user);
    // Any codec other than H.264 or MPEG-4 gets the MPEG-2 decoder.
    const char *name = codec == VIDEO_CODEC_H264 ? "h264dec" : codec == VIDEO_CODEC_MPEG4 ? "mpeg4dec" : "mpeg2dec";
    pthread_mutex_lock(&codec_mutex);
    // An existing decoder is kept unless a fresh one is asked for or the codec changed.
    if (o->vdec && (recreate || o->vdecCodec != codec)) {
        Vdec2_delete(o->vdec);
        o->vdec = nullptr;
    }
    if (!o->vdec) {
        IH264VDEC_Params h = {};
        h.viddecParams = Vdec2_Params_DEFAULT;
        h.viddecParams.maxHeight = 576;
        h.viddecParams.maxWidth = 720;
        h.viddecParams.maxFrameRate = 0;
        h.viddecParams.maxBitRate = 0xa00000;
        h.viddecParams.dataEndianness = XDM_BYTE;
        h.viddecParams.forceChromaFormat = XDM_YUV_420SP;
        // The base parameters are copied before the H.264 fields are set, so other codecs get the
        // plain parameter block with its default size.
        VIDDEC2_Params base = h.viddecParams;
        if (codec == VIDEO_CODEC_H264) {
            // Setting size to the full H.264 structure is what makes the level limit and SEI/VUI
            // parsing fields be read.
            h.viddecParams.size = sizeof h;
            h.levelLimit = 42;
            h.seiParsing = 1;
            h.vuiParsing = 1;
        }
        VIDDEC2_DynamicParams dyn = Vdec2_DynamicParams_DEFAULT;
        o->vdec = Vdec2_create(o->engine, name, codec == VIDEO_CODEC_H264 ? &h.viddecParams : &base, &dyn);
        if (o->vdec) {
            o->vdecCodec = codec;
            // The new decoder gets the picture buffer table, and every buffer's use mask is
            // cleared so all of them start free.
            Vdec2_setBufTab(o->vdec, o->frames);
            for (int i = 0; i < BufTab_getNumBufs(o->frames); i++)
                Buffer_setUseMask(BufTab_getBuf(o->frames, i), 0);
        }
    }
    pthread_mutex_unlock(&codec_mutex);
    // 0 also when an existing decoder was kept.
    return o->vdec ? 0 : -1;
}

void first_frame(Output *o, Buffer_Handle b)
{
    // Records the size of the first decoded picture and logs it with the 90 kHz clock.
    BufferGfx_Dimensions dim;
    BufferGfx_getDimensions(b, &dim);
    o->width = dim.width;
    o->height = dim.height;
    log_printf("%s: dim %ldx%ld   (%ld)\n", o->env->name, (long)dim.width, (long)dim.height, (long)hw_clock_90khz());
    o->firstFrame = false;
}

int sink_decode_video(void *user, uint8_t *unit, size_t len, uint32_t ts)
{
    Output *o = static_cast<Output *>(user);
    // -5 is the same failure code as a failed process call.
    if (!o->vdec)
        return -5;
    static uint8_t flushByte[8];
    // An empty unit is a flush: before any picture it does nothing; afterwards the decoder is
    // flushed and fed one zero byte so its held pictures come out as display buffers.
    if (len == 0) {
        if (o->firstFrame)
            return 0;
        log_printf("flushing codec\n");
        pthread_mutex_lock(&codec_mutex);
        Vdec2_flush(o->vdec);
        pthread_mutex_unlock(&codec_mutex);
        unit = flushByte;
        len = 1;
    }
    Buffer_Handle dst = free_frame(o);
    if (!dst)
        return -1;
    // Bit 1 marks the buffer as in the decoder's use for this call only.
    Buffer_setUseMask(dst, 1);
    BufferGfx_resetDimensions(dst);
    BufferGfx_setColorSpace(dst, ColorSpace_YUV420PSEMI);
    Buffer_setNumBytesUsed(dst, 0);
    Buffer_setUserPtr(o->hRef, unit);
    Buffer_setSize(o->hRef, len);
    Buffer_setNumBytesUsed(o->hRef, len);
    pthread_mutex_lock(&codec_mutex);
    uint64_t t0 = now_us();
    int r = Vdec2_process(o->vdec, o->hRef, dst);
    // decodeUs accumulates decoder time for the statistics logged at stop.
    o->decodeUs += now_us() - t0;
    pthread_mutex_unlock(&codec_mutex);
    if (r < 0)
        log_printf("%s %d: failed to decode video buffer\n", o->env->name, __LINE__);
    int consumed = (int)Buffer_getNumBytesUsed(o->hRef);
    // Every picture the decoder releases for display goes on with this unit's timestamp, after
    // releasing playback.
    while (Buffer_Handle b = Vdec2_getDisplayBuf(o->vdec)) {
        if (o->firstFrame)
            first_frame(o, b);
        playback_release(o->env->playback);
        if (Buffer_getNumBytesUsed(b) == 0)
            log_printf("%s %d: %s: display buf is empty\n", o->env->name, __LINE__, "decode_video");
        else
            output_display_put(o, b, ts);
    }
    // Buffers the decoder no longer references lose bit 1.
    while (Buffer_Handle b = Vdec2_getFreeBuf(o->vdec))
        Buffer_freeUseMask(b, 1);
    Buffer_freeUseMask(dst, 1);   // the decoder keeps no buffer across calls
    if (r == Dmai_EFIRSTFIELD) {
        log_printf("%s %d: first field: %d to process, %d consumed\n", o->env->name, __LINE__, (int)len, consumed);
        // A first field decodes no picture yet: 0, unless the decoder claims more bytes than it
        // was given (-4).
        return consumed > (int)len ? -4 : 0;
    }
    if (r == Dmai_EBITERROR) {
        log_printf("bit error: frame=%lu, offset=%llx, %d to process, %d consumed\n", (unsigned long)o->framesDecoded,
                   (unsigned long long)o->cons.offset, (int)len, consumed);
        // A bit error still drops the unit when the decoder consumed it all; a shorter consumption
        // gives -6.
        return consumed < (int)len ? -6 : consumed;
    }
    if (r < 0) {
        log_printf("%s %d: failed\n", o->env->name, __LINE__);
        return -5;
    }
    // Partial consumption is only logged; the caller drops just the consumed bytes.
    if (consumed != (int)len)
        log_printf("%s: offset=%llx  %d to process, %d consumed\n", "decode_video", (unsigned long long)o->cons.offset,
                   (int)len, consumed);
    return consumed;
}

// Replaces any image decoder with a fresh JPEG decoder producing 4:2:2 interleaved pictures up to
// 720x576.
int create_image_decoder(Output *o)
{
    IMGDEC1_Params p = Idec1_Params_DEFAULT;
    p.maxHeight = 576;
    p.maxWidth = 720;
    p.dataEndianness = XDM_BYTE;
    p.forceChromaFormat = XDM_YUV_422ILE;
    IMGDEC1_DynamicParams dyn = Idec1_DynamicParams_DEFAULT;
    pthread_mutex_lock(&codec_mutex);
    if (o->idec)
        Idec1_delete(o->idec);
    o->idec = Idec1_create(o->engine, "jpegdec", &p, &dyn);
    pthread_mutex_unlock(&codec_mutex);
    if (!o->idec) {
        log_printf("%s %d: failed to create video decoder %s\n", o->env->name, __LINE__, "jpegdec");
        return -1;
    }
    return 0;
}

int sink_decode_jpeg(void *user, uint8_t *img, size_t len)
{
    Output *o = static_cast<Output *>(user);
    // A missing start or end marker is only logged; the image is decoded anyway.
    if (len < 4 || img[0] != 0xff || img[1] != 0xd8 || img[len - 2] != 0xff || img[len - 1] != 0xd9)
        log_printf("%s: %02x %02x .. %02x %02x\n", "decode_jpeg", img[0], len > 1 ? img[1] : 0,
                   len > 1 ? img[len - 2] : 0, img[len - 1]);
    Buffer_Handle dst;
    // Waits in 100 ms steps for a free buffer, returning 0 when a stop or quit is pending.
    while (!(dst = BufTab_getFreeBuf(o->frames))) {
        if (stopping(o))
            return 0;
        log_printf("%s: video buffer not available yet\n", "decode_jpeg");
        sleep_ms(100);
    }
    Buffer_setUseMask(dst, 1);
    BufferGfx_resetDimensions(dst);
    BufferGfx_setColorSpace(dst, ColorSpace_UYVY);
    Buffer_setNumBytesUsed(dst, 0);
    Buffer_setUserPtr(o->hRef, img);
    Buffer_setSize(o->hRef, len);
    Buffer_setNumBytesUsed(o->hRef, len);
    pthread_mutex_lock(&codec_mutex);
    // Both locks are held during the process call, codec mutex first.
    pthread_mutex_lock(&copy_engine_mutex);
    uint64_t t0 = now_us();
    int r = Idec1_process(o->idec, o->hRef, dst);
    o->decodeUs += now_us() - t0;
    pthread_mutex_unlock(&copy_engine_mutex);
    pthread_mutex_unlock(&codec_mutex);
    if (r != Dmai_EOK) {
        log_printf("%s: jpeg process return %d\n", "decode_jpeg", r);
        log_printf("offset is %llx .. %llx\n", (unsigned long long)o->cons.offset,
                   (unsigned long long)(o->cons.offset + len));
        // On failure the buffer is freed and the decoder recreated; the result is the
        // recreation's, so -1 only when a new decoder cannot be made.
        Buffer_setUseMask(dst, 0);
        sleep_ms(10);
        return create_image_decoder(o);
    }
    size_t consumed = Buffer_getNumBytesUsed(o->hRef);
    if (consumed > len)
        log_printf("wtf rc=%d insize=%d offset=0x%llx  %02x %02x .. %02x %02x\n", (int)consumed, (int)len,
                   (unsigned long long)o->cons.offset, img[0], img[1], img[len - 2], img[len - 1]);
    if (o->firstFrame)
        first_frame(o, dst);
    // The mask is cleared before output_display_put, which adds bit 2 while the display or the
    // ring holds it.
    Buffer_setUseMask(dst, 0);
    // The image is stamped with the current 90 kHz clock.
    output_display_put(o, dst, hw_clock_90khz());
    return 0;
}

void sink_audio_start(void *user, int container)
{
    Output *o = static_cast<Output *>(user);
    o->env->playback->container = container;
    // From the first audio frame on, pictures queue rather than wait for display records.
    o->hasAudio = true;
    playback_release(o->env->playback);
}

uint8_t *sink_audio_get(void *user, size_t *capacity)
{
    Output *o = static_cast<Output *>(user);
    // A record still held from an earlier get that was never put is given back first.
    if (o->audioRec)
        playback_return_record(o->env->playback, o->audioRec);
    o->audioRec = playback_take_record(o->env->playback, AUDIO_WAIT_MS);
    // A record without a frame buffer is treated as none.
    if (!o->audioRec || !o->audioRec->frame) {
        o->audioRec = nullptr;
        return nullptr;
    }
    *capacity = Buffer_getSize(o->audioRec->frame);
    return Buffer_getUserPtr(o->audioRec->frame);
}

int sink_audio_put(void *user, size_t len, uint32_t ts)
{
    Output *o = static_cast<Output *>(user);
    FrameMessage *m = o->audioRec;
    // The record is taken over here, so a later get does not return it twice.
    o->audioRec = nullptr;
    if (!m)
        return 0;
    if (len == 0) {
        playback_return_record(o->env->playback, m);
        return 0;
    }
    Buffer_setNumBytesUsed(m->frame, len);
    if (playback_put_aac(o->env->playback, m, ts) < 0) {
        log_printf("%s %d: failed to put in audio fifo\n", o->env->name, __LINE__);
        // A failed hand-off to playback marks the thread's status failed.
        o->env->status = -1;
        return -1;
    }
    return 0;
}

bool sink_audio_heard(void *, uint32_t *heard)
{
    uint32_t offset;
    if (!playback_clock(&offset))
        return false;
    *heard = hw_clock_90khz() - offset;
    return true;
}

bool sink_stop_requested(void *user)
{
    return stopping(static_cast<Output *>(user));
}

// Every picture back from the display, then the display idle and its records returned.
void stop_sequence(Output *o, bool decoded)
{
    OutputEnv *env = o->env;
    DisplayEnv *d = env->display;
    log_printf("%s stopped, %llu bytes decoded, lastpacket=%d drain=%d state=%d\n", env->name,
               (unsigned long long)o->rs.bytesReceived, o->rs.lastpacket, o->rs.drain,
               stream_get_state_by_id(OUTPUT_STREAM));
    if (o->framesDecoded) {
        // For example 500 frames over a 20 s run give 25 FPS, and 5 s of decoding in that time
        // 25%.
        uint64_t wall = now_us() - o->startUs;
        log_printf("%s %lu frames, codec time %llu ms (%f%%) %f FPS\n", env->name, (unsigned long)o->framesDecoded,
                   (unsigned long long)(o->decodeUs / 1000), wall ? 100.0 * (double)o->decodeUs / (double)wall : 0.0,
                   wall ? (double)o->framesDecoded * 1e6 / (double)wall : 0.0);
    }
    if (o->audioRec) {
        playback_return_record(env->playback, o->audioRec);
        o->audioRec = nullptr;
    }
    // Waiting pictures never reached the display, so their buffers are released at once.
    while (o->pendingCount > 0)
        pending_drop_oldest(o);
    o->pendingHead = 0;
    if (decoded && !quit_requested()) {
        // The display gives pictures back as it shows them; a display that stopped showing
        // decoded video hands them back on its next pass. Bounded: quit ends the wait.
        for (int waited = 0; !quit_requested(); waited += 5) {
            int held = -1;
            for (int i = 0; i < BufTab_getNumBufs(o->frames); i++)
                if (Buffer_getUseMask(BufTab_getBuf(o->frames, i)) & 2)
                    held = i;
            if (held < 0)
                break;
            if (waited % 1000 == 0)
                log_printf("waiting on buf %d %x\n", held, Buffer_getUseMask(BufTab_getBuf(o->frames, held)));
            if (waited >= 5000) {
                log_printf("%s: display kept buffer %d, taken back\n", env->name, held);
                break;
            }
            sleep_ms(5);
        }
        log_printf("all bufs reclaimed\n");
    }
    // Runs after the wait, so buffers still held past its limit are taken back too.
    BufTab_freeAll(o->frames);
    if (d->mode == DISPLAY_RAW) {
        // The display buffer lent for raw decoding goes back with the display idle.
        void *m = nullptr;
        pollfd p = {Fifo_getFd(d->hRaw), POLLIN, 0};
        // The buffer lent for raw decoding is waited for at most 200 ms, then the display goes
        // idle before it is put back.
        if (Fifo_get_nonblocking(d->hRaw, &m) != Dmai_EOK || !m) {
            poll(&p, 1, 200);
            m = nullptr;
            Fifo_get_nonblocking(d->hRaw, &m);
        }
        if (!m)
            log_printf("%s %d: Failed to get raw display buffer\n", env->name, __LINE__);
        d->mode = DISPLAY_IDLE;
        d->pacing = 0;
        if (m && Fifo_put(d->hFromCapture, m) != Dmai_EOK)
            log_printf("%s %d: Failed to put raw display buffer\n", env->name, __LINE__);
    }
    log_printf("before turn off display, envp->display->mode=%d\n", d->mode);
    if (d->mode == DISPLAY_DECODED) {
        d->mode = DISPLAY_IDLE;
        d->pacing = 0;
    }
    log_printf("before turn off display, getting buffers\n");
    void *m = nullptr;
    // Every record on the output side goes back to the display without a picture.
    while (Fifo_get_nonblocking(d->hToOutput, &m) == Dmai_EOK && m) {
        FrameMessage *fm = static_cast<FrameMessage *>(m);
        fm->frame = nullptr;
        Fifo_put(d->hFromCapture, fm);
        m = nullptr;
    }
    log_printf("before pause off\n");
    playback_release(env->playback);
    output_close_input(&o->rs);
    // stop_sequence always leaves status at 0; callers that failed set -1 again afterwards.
    env->status = 0;
    log_printf("%s done start=%d stop=%d\n", env->name, 0, 1);
    // The image decoder is deleted at each stop, while the video decoder stays for the next start.
    pthread_mutex_lock(&codec_mutex);
    if (o->idec)
        Idec1_delete(o->idec);
    o->idec = nullptr;
    pthread_mutex_unlock(&codec_mutex);
    output_consumer_done(&o->cons);
}

// A stream the thread ends itself: stopped, so the status reads so and a new start reopens.
void self_stop(Output *o)
{
    stream_set_state_by_id(OUTPUT_STREAM, STREAM_STOP);
}

void run_stream(Output *o)
{
    OutputEnv *env = o->env;
    ParamBlock *p = env->params;
    // A sender, once accepted, marks what the thread does until its stream ends (output_open_input).
    LogOriginScope sender(log_origin());
    // On failure nothing else was set up, so there is no stop sequence to run.
    if (output_open_input(&o->rs, p, &o->run) < 0)
        return;   // logged; stream 3 already stopped
    // Per-run counters are reset only once a sender is accepted.
    o->rs.drain = false;
    o->rs.lastpacket = false;
    o->rs.bytesReceived = 0;
    o->framesDecoded = 0;
    o->firstFrame = true;
    o->decodeUs = 0;
    o->startUs = now_us();
    o->hasAudio = false;
    // Pacing waits for this stream's audio, not the previous run's clock.
    playback_clock_reset();
    int format = p->Display.StreamFormat;
    log_printf("output started, format=%d\n", format);
    if (output_consumer_init(&o->cons, &o->sink, format, o->rs.lowLatency) < 0) {
        log_printf("%s %d: invalid format\n", env->name, __LINE__);
        env->status = -1;
        stop_sequence(o, false);
        // Set again because stop_sequence resets status to 0.
        env->status = -1;
        self_stop(o);
        return;
    }
    OutputConsumer *c = &o->cons;
    c->resync = !o->rs.transportIsTcp;   // a datagram input has no sender to end
    log_printf("%s format is %x %x %x\n", "outputThrFxn", env->word, c->videoCodec, c->audioType);
    DisplayEnv *d = env->display;
    // Only JPEG, H.264 and MPEG-4 get a decoder here; other codecs rely on the consume step
    // calling create_video once the container names one.
    if (c->videoCodec == VIDEO_CODEC_JPEG) {
        if (create_image_decoder(o) < 0) {
            stop_sequence(o, false);
            env->status = -1;
            self_stop(o);
            return;
        }
    } else if (c->videoCodec == VIDEO_CODEC_H264 || c->videoCodec == VIDEO_CODEC_MPEG4) {
        if (sink_create_video(o, c->videoCodec, false) < 0) {
            log_printf("%s %d: failed to create video decoder %s\n", env->name, __LINE__, c->label);
            stop_sequence(o, false);
            env->status = -1;
            self_stop(o);
            return;
        }
    }
    // The display's color space follows the decoder output: interleaved 4:2:2 for JPEG,
    // semi-planar 4:2:0 otherwise.
    d->colorSpace = c->videoCodec == VIDEO_CODEC_JPEG ? ColorSpace_UYVY : ColorSpace_YUV420PSEMI;
    d->pacing = 0;   // until audio of this stream is heard
    d->mode = DISPLAY_DECODED;
    o->hasAudio = c->audioType != AUDIO_TYPE_NONE;
    log_printf("%s start %s   displaymode=%d lastpacket=%d drain=%d start=%d stop=%d\n", env->name, c->label, d->mode,
               o->rs.lastpacket, o->rs.drain, 1, 0);
    while (!stopping(o)) {
        long fill = output_receive(&o->rs, o->framesDecoded);
        if (fill == OUTPUT_RECEIVE_ENDED)
            break;
        // Each round hands on waiting pictures whose records have come back, without blocking
        // reception.
        pending_flush(o, false);
        // An empty round with no final packet has nothing to consume; a final packet must still be
        // consumed so the held bytes are decoded.
        if (fill == 0 && !o->rs.lastpacket)
            continue;
        // Consuming and dropping the consumed bytes happen under the receive buffer's mutex.
        pthread_mutex_lock(&o->rs.mutex);
        size_t n = output_consume(c, o->rs.data, o->rs.fill, o->rs.size, o->rs.lastpacket);
        output_receive_consume(&o->rs, n);
        pthread_mutex_unlock(&o->rs.mutex);
        if (o->rs.transportIsTcp && (c->failed || o->rs.lastpacket)) {
            // One sender's end or bad data: the input waits for the next, as after a clean end.
            output_end_sender(&o->rs, o->rs.lastpacket ? "end of its data" : "its data could not be decoded");
            break;
        }
        // On other inputs a failure stops the stream; status becomes -1 unless it is already
        // negative or the data ended with its last packet.
        if (c->failed) {
            if (env->status >= 0 && !o->rs.lastpacket)
                env->status = -1;
            self_stop(o);
            break;
        }
    }
    // Saved because stop_sequence resets status; -1 is restored only when the consumer failed and
    // status was already negative.
    int status = env->status;
    stop_sequence(o, true);
    if (c->failed && status < 0)
        env->status = -1;
}

} // namespace

void *outputThrFxn(void *arg)
{
    OutputEnv *env = static_cast<OutputEnv *>(arg);
    Output *o = &out;
    o->env = env;
    // The consume step reaches the decoders and hand-offs only through these callbacks, with this
    // thread's Output as user pointer.
    o->sink = OutputSink{o,
                         sink_create_video,
                         sink_decode_video,
                         sink_decode_jpeg,
                         sink_audio_start,
                         sink_audio_get,
                         sink_audio_put,
                         sink_audio_heard,
                         sink_stop_requested};
    thread_init_begin(env->name);
    prctl(PR_SET_NAME, env->name);   // so its CPU can be told apart in /proc
    // Binds the run state to stream 3 so start and stop requests for it reach this thread.
    stream_register(&o->run, nullptr, OUTPUT_STREAM);
    env->status = 0;
    Engine_Error ec;
    // A failure here leaves status -1, and each later allocation is skipped because it checks
    // status first.
    o->engine = Engine_open(env->engineName, nullptr, &ec);
    if (!o->engine) {
        log_printf("%s %d: Failed to open codec engine %s\n", env->name, __LINE__, env->engineName);
        env->status = -1;
    }
    log_printf("output buffer size=%d\n", FRAME_SIZE);
    log_printf("memtab4_size=%d\n", 3328);
    log_printf("memtab5_size=%d\n", 0);
    log_printf("jpeg_buffer_size=%d\n", FRAME_SIZE);
    Buffer_Attrs ga = BufferGfx_Attrs_DEFAULT;
    ga.colorSpace = ColorSpace_YUV420PSEMI;
    // Picture buffers are 720x576 with a 720-byte line length; each starts in the decoder's use.
    ga.dim = {0, 0, 720, 576, 720};
    ga.useMask = 1;
    if (env->status == 0 && !(o->frames = BufTab_create(FRAME_BUFFERS, FRAME_SIZE, &ga))) {
        log_printf("%s %d: Failed to allocate contiguous buffers\n", env->name, __LINE__);
        env->status = -1;
    }
    if (env->status == 0 && !(o->hRx = Buffer_create(OUTPUT_RECEIVE_SIZE, &Buffer_Attrs_DEFAULT))) {
        log_printf("%s %d: Failed to create output buffer\n", env->name, __LINE__);
        env->status = -1;
    }
    Buffer_Attrs ra = Buffer_Attrs_DEFAULT;
    ra.reference = true;
    if (env->status == 0 && !(o->hRef = Buffer_create(1, &ra))) {
        log_printf("%s %d: Failed to create reference buffer\n", env->name, __LINE__);
        env->status = -1;
    }
    // Runs even after a failed setup, so the receive state is valid for the close calls at exit.
    output_receive_init(&o->rs, o->hRx);
    // A thread that failed setup still meets the rendezvous, then only waits for quit in 200 ms
    // steps.
    bool ready = env->status == 0;
    thread_init_end(env->name);
    rendezvous_meet(env->hRendezvousInit, env->name);
    if (ready) {
        // Made at once, so the first start is quick.
        sink_create_video(o, VIDEO_CODEC_H264, false);
        // Start mode 1 starts stream 3 as soon as the thread is ready.
        if (env->params->Display.StartMode == 1)
            stream_set_state_by_id(OUTPUT_STREAM, STREAM_START);
    }
    while (!quit_requested()) {
        if (!ready) {
            quit_wait(200);
            continue;
        }
        // A false return goes round again, so quit is rechecked.
        if (!stream_wait_start(&o->run))
            continue;
        if (quit_requested())
            break;
        run_stream(o);
        // Between senders the listener stays, so the next can queue; a stop closes it.
        if (!o->rs.reopen)
            output_close_listener(&o->rs);
        // reopen holds only for the run that set it.
        o->rs.reopen = false;
    }
    // Flushes the first playback fifo before the cleanup rendezvous.
    if (env->playback && env->playback->fifos[0])
        Fifo_flush(env->playback->fifos[0]);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    output_close_input(&o->rs);
    output_close_listener(&o->rs);
    // Decoders are deleted under the codec mutex, as everywhere else they are used.
    pthread_mutex_lock(&codec_mutex);
    if (o->vdec)
        Vdec2_delete(o->vdec);
    if (o->idec)
        Idec1_delete(o->idec);
    o->vdec = nullptr;
    o->idec = nullptr;
    pthread_mutex_unlock(&codec_mutex);
    BufTab_delete(o->frames);
    Buffer_delete(o->hRx);
    Buffer_delete(o->hRef);
    if (o->engine)
        Engine_close(o->engine);
    return nullptr;
}
