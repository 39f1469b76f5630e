/*
 * Small POSIX helpers used across modules: a sleep and a monotonic millisecond clock, a rate gate
 * that counts what it turns away, UTF-8 checks for text shown in logs or names, one-line file
 * reads, case-insensitive prefix and suffix tests, polling a descriptor and the CPU load. The
 * rate-gate functions share one caller-owned RateGate and all read monotonic_ms, so a wall-clock
 * step neither reopens nor stalls a gate.
 */
#include "core/util.h"

#include "core/threads.h"
#include "platform/dmai.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <strings.h>

void sleep_ms(unsigned ms)
{
    // Splits ms into seconds and nanoseconds, e.g. 1500 gives {1, 500000000}; nanosleep writes the
    // time still left back into ts, so a signal only resumes the remaining wait.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

int64_t monotonic_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

size_t utf8_char_length(const unsigned char *p, size_t n)
{
    if (n == 0)
        return 0;
    unsigned c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned lo = 0x80, hi = 0xbf;   // the second byte's range
    // Lead bytes 0xc0, 0xc1 and 0xf5 upward reach the final else, since they start only overlong
    // forms or code points past U+10FFFF; after 0xe0 the second byte must be at least 0xa0 and
    // after 0xed at most 0x9f, which rejects overlong three-byte forms and surrogates.
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else
        return 0;
    // n < len rejects a character cut at the end before p[1] is read.
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if ((p[i] & 0xc0) != 0x80)
            return 0;
    return len;
}

bool utf8_char_unsafe(const unsigned char *p, size_t len)
{
    uint32_t c;
    if (len == 2)
        c = (uint32_t)(p[0] & 0x1f) << 6 | (p[1] & 0x3f);
    else if (len == 3)
        c = (uint32_t)(p[0] & 0x0f) << 12 | (uint32_t)(p[1] & 0x3f) << 6 | (p[2] & 0x3f);
    else if (len == 4)
        c = (uint32_t)(p[0] & 0x07) << 18 | (uint32_t)(p[1] & 0x3f) << 12 | (uint32_t)(p[2] & 0x3f) << 6 | (p[3] & 0x3f);
    else
        return false;
    return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff ||
           (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe0000 && c <= 0xe007f);
}

bool rate_gate_open(RateGate *g, unsigned burst, int period_ms, unsigned *held)
{
    int64_t now = monotonic_ms();
    // start_ms 0 marks a gate never opened, so a reading of exactly 0 is stored as 1. E.g. burst
    // 3, period 1000: three calls at 5000 pass, one at 5400 returns false with held 1, and one at
    // 6000 opens a new period, passes and reports held 1.
    if (g->start_ms == 0 || now - g->start_ms >= period_ms) {
        g->start_ms = now ? now : 1;
        g->passed = 0;
    }
    if (g->passed >= burst) {
        g->held++;
        return false;
    }
    g->passed++;
    *held = g->held;
    g->held = 0;
    return true;
}

bool rate_gate_due(const RateGate *g, int period_ms)
{
    return g->held && monotonic_ms() - g->start_ms >= period_ms;
}

bool rate_gate_line(RateGate *g, int period_ms, char *more, size_t size)
{
    unsigned held = 0;
    if (size)
        more[0] = 0;
    if (!rate_gate_open(g, 1, period_ms, &held))
        return false;
    if (held && size)
        snprintf(more, size, " (%u more since the last report)", held);
    return true;
}

int read_file_line(const char *path, char *buffer, size_t size)
{
    if (size == 0)
        return -1;
    buffer[0] = 0;
    char real[4096];
    FILE *f = fopen(platform_path(path, real, sizeof real), "r");
    if (!f)
        return -1;
    // An empty file or a read error gives -1 with an empty buffer; a line longer than size - 1
    // comes back cut.
    if (!fgets(buffer, (int)size, f)) {
        fclose(f);
        buffer[0] = 0;
        return -1;
    }
    fclose(f);
    size_t n = strlen(buffer);
    if (n && buffer[n - 1] == '\n')
        buffer[n - 1] = 0;
    return 0;
}

int has_prefix_ci(const char *text, const char *prefix)
{
    // An empty prefix matches any text.
    return strncasecmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int has_suffix_ci(const char *text, const char *suffix)
{
    size_t t = strlen(text), s = strlen(suffix);
    return s <= t && strcasecmp(text + t - s, suffix) == 0 ? 1 : 0;
}

int fd_poll_in(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
}

int cpu_load_percent()
{
    int load = 0;
    if (cpu_handle)
        Cpu_getLoad(cpu_handle, &load);
    return load;
}
