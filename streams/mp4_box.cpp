// Box layer of the MP4 module: byte I/O of the handle, box nodes and rwBox.
#include "streams/mp4_box.h"

#include "core/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// The padding types: a free or wide box (wide in QuickTime mode) sits where a box was too short
// for its reserved space, and an 8-byte one can later be taken over by updateBoxSize to give the
// following box a 64-bit header.
static const uint32_t T_FREE = MP4_FOURCC('f', 'r', 'e', 'e');
static const uint32_t T_WIDE = MP4_FOURCC('w', 'i', 'd', 'e');
static const uint32_t T_MDAT = MP4_FOURCC('m', 'd', 'a', 't');

// Expands a four-character code into four char arguments, most significant byte first, so it fills
// a "%c%c%c%c" in a log format.
#define FCC(t) (char)((t) >> 24), (char)((t) >> 16), (char)((t) >> 8), (char)(t)

// Keeps only the first error: once m->error is nonzero, later codes are dropped, so the earliest
// cause is what a caller sees. A null muxer is accepted and ignored, and the code is truncated to
// one byte.
void mp4_error(mp4_muxer *m, int code)
{
    if (m && !m->error)
        m->error = (uint8_t)code;
}

// A null muxer counts as not reading, so any caller that branches on this treats it as a writer.
int mp4_is_reader(const mp4_muxer *m) { return m && (m->mode & MP4_MODE_READER); }

// ---- byte layer ----

static void note_write_failure(mp4_muxer *m, const char *what, uint64_t n)
{
    // perror reports errno from the failed call. The real OS or stdio position is then read back,
    // because after a short or failed write the counted m->pos no longer matches where the stream
    // stands.
    perror(what);
    long fpos = -1;
    if (m->fd >= 0)
        fpos = (long)lseek(m->fd, 0, SEEK_CUR);
    else if (m->file)
        fpos = (long)ftello(m->file);
    log_printf("%s: n=%d pos=%llu %ld\n", "write_n", (int)n, (unsigned long long)m->pos, fpos);
    mp4_error(m, MP4_ERR_WRITE);
    // The counted position is replaced only when the real one could be read. Otherwise m->pos
    // keeps its counted value.
    if (fpos >= 0)
        m->pos = (uint64_t)fpos;
}

int mp4_flush_file(mp4_muxer *m)
{
    // There is nothing to flush without a stdio stream (fd, buffer or counting-only mode), so that
    // case gives 0. A stream already in error gives -1 without trying again, and nothing further
    // is recorded here.
    if (!m->file || ferror(m->file))
        return m->file ? -1 : 0;
    if (fflush(m->file) != 0) {
        note_write_failure(m, "fflush", 0);
        return -1;
    }
    return 0;
}

static void buffer_write(mp4_muxer *m, const uint8_t *data, uint64_t n)
{
    // The caller's buffer holds the stream from buf_attach_pos on, so the write lands at pos minus
    // that origin. Example: buf_size 100, off 90, n 20 gives space 10 and fit 10, so 10 bytes are
    // stored and 10 are only counted. If off is past buf_size, space is 0.
    uint64_t off = m->pos - m->buf_attach_pos;
    uint64_t space = off < m->buf_size ? m->buf_size - off : 0;
    uint64_t fit = n < space ? n : space;
    if (fit) {
        // A null source means zero fill, the same convention write_n uses.
        if (data)
            memcpy(m->buf + off, data, fit);
        else
            memset(m->buf + off, 0, fit);
    }
    if (fit < n) {
        // Bytes past the caller's buffer are only counted: nothing would ever deliver them.
        if (!m->overflow_warned) {
            log_printf("warning: buffer overflowed pos=%d space=%d n=%d\n", (int)off, (int)space, (int)n);
            m->overflow_warned = 1;
            usleep(1000000);   // give the reader of this stream time to catch up
        }
        // The overflow is recorded on every short write, but mp4_error keeps only the first code.
        // The warning and the pause happen once per muxer.
        mp4_error(m, MP4_ERR_OVERFLOW);
    }
}

int write_n(mp4_muxer *m, const void *data, uint64_t n)
{
    static const uint8_t zeros[4096] = {};
    // A size computed as a negative difference (a target behind pos) wraps to a huge unsigned
    // value. Reading it as signed catches that case before anything is written.
    if ((int64_t)n < 0) {
        log_printf("%s: n=%d (bad seek?)\n", "write_n", (int)n);
        mp4_error(m, MP4_ERR_SEEK);
        return -1;
    }
    if (n == 0)
        return 0;
    // The sinks are tried in a fixed order: raw descriptor, then stdio stream, then caller buffer.
    // With none of them the bytes are only counted in pos and high_water.
    if (m->fd >= 0) {
        uint64_t done = 0;
        while (done < n) {
            const void *src = data ? (const uint8_t *)data + done : zeros;
            // Real data goes out as its whole remainder in one call. Zero fill is cut into chunks
            // no larger than the 4096-byte zero block. write may accept fewer bytes, and the loop
            // resumes from done.
            size_t chunk = data ? (size_t)(n - done) : (size_t)(n - done < sizeof zeros ? n - done : sizeof zeros);
            ssize_t r = write(m->fd, src, chunk);
            if (r < 0 && errno == EINTR)
                continue;
            // A zero return is treated as a failure like a negative one, so a descriptor that
            // accepts nothing cannot spin this loop forever.
            if (r <= 0) {
                note_write_failure(m, "write", n);
                return -1;
            }
            done += (uint64_t)r;
        }
    } else if (m->file) {
        // A stream left in error by an earlier flush fails at once. The write error is recorded
        // here only if no other error came first.
        if (ferror(m->file)) {
            if (!m->error)
                mp4_error(m, MP4_ERR_WRITE);   // a flush failed where nobody looked
            return -1;
        }
        uint64_t done = 0;
        while (done < n) {
            size_t chunk = data ? (size_t)(n - done) : (size_t)(n - done < sizeof zeros ? n - done : sizeof zeros);
            const void *src = data ? (const uint8_t *)data + done : zeros;
            size_t w = fwrite(src, 1, chunk, m->file);
            // The mirror stream receives the same bytes. Only the primary stream's count decides
            // whether the write succeeded.
            if (m->mirror)
                fwrite(src, 1, chunk, m->mirror);
            if (w != chunk) {
                note_write_failure(m, "fwrite", n);
                return -1;
            }
            done += w;
        }
    } else if (m->buf) {
        buffer_write(m, (const uint8_t *)data, n);
    }
    // pos advances by the full n in every mode, including counting-only mode and a buffer that
    // overflowed. high_water is the furthest byte ever reached, which muxer_seek uses to zero-fill
    // gaps in buffer mode.
    m->pos += n;
    if (m->pos > m->high_water)
        m->high_water = m->pos;
    return 0;
}

int read_n(mp4_muxer *m, void *dst, uint64_t n)
{
    // The buffer is checked first here, unlike write_n. A buffer read is all or nothing: on
    // failure pos is unchanged and the EOF bit is set in mode.
    if (m->buf) {
        uint64_t off = m->pos - m->buf_attach_pos;
        // off is tested first so that buf_size - off cannot wrap. Example: buf_size 100, off 96, n
        // 8 gives 8 > 4, so the read fails.
        if (off > m->buf_size || n > m->buf_size - off) {
            m->mode |= MP4_MODE_EOF;
            return -1;
        }
        memcpy(dst, m->buf + off, n);
        m->pos += n;
        return 0;
    }
    if (m->fd >= 0) {
        uint64_t done = 0;
        while (done < n) {
            ssize_t r = read(m->fd, (uint8_t *)dst + done, n - done);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += (uint64_t)r;
        }
        // From a descriptor, a short read still advances pos by the bytes it got. The caller then
        // sees -1 with pos already moved.
        m->pos += done;
        if (done < n) {
            m->mode |= MP4_MODE_EOF;
            return -1;
        }
        return 0;
    }
    if (m->file) {
        // stdio also keeps a short read's bytes counted in pos before reporting EOF.
        size_t r = fread(dst, 1, n, m->file);
        m->pos += r;
        if (r < n) {
            m->mode |= MP4_MODE_EOF;
            return -1;
        }
        return 0;
    }
    m->mode |= MP4_MODE_EOF;
    return -1;
}

int muxer_seek(mp4_muxer *m, uint64_t position)
{
    // Seeking to the current position returns before anything else, so it neither flushes stdio
    // nor checks the target.
    if (position == m->pos)
        return 0;
    if (m->fd >= 0) {
        if (lseek(m->fd, (off_t)position, SEEK_SET) < 0) {
            perror("lseek");
            log_printf("off=%llu\n", (unsigned long long)position);
            mp4_error(m, MP4_ERR_SEEK);
            return -1;
        }
        m->pos = position;
        return 0;
    }
    if (m->file) {
        // The seek writes out what stdio holds first: on a full medium that is the failed
        // write, and it must be reported as one so the file is finished in the room it has.
        if (fflush(m->file) != 0 || (m->mirror && fflush(m->mirror) != 0)) {
            note_write_failure(m, "fflush", 0);
            return -1;
        }
        if (fseeko(m->file, (off_t)position, SEEK_SET) != 0) {
            perror("fseeko");
            log_printf("off=%llu\n", (unsigned long long)position);
            mp4_error(m, MP4_ERR_SEEK);
            return -1;
        }
        if (m->mirror && fseeko(m->mirror, (off_t)position, SEEK_SET) != 0) {
            perror("fseeko 2");
            log_printf("off=%llu\n", (unsigned long long)position);
            mp4_error(m, MP4_ERR_SEEK);
            return -1;
        }
        m->pos = position;
        return 0;
    }
    // A reader may seek anywhere in the attached window, including its very end, which is where
    // the next arrival would start.
    if (m->buf && mp4_is_reader(m)) {
        if (position < m->buf_attach_pos || position > m->buf_attach_pos + m->buf_size) {
            log_printf("%s: dangerous seek outside of buffer\n", "muxer_seek");
            log_printf("%s: seek pos %llu buffer: %llu..%llu\n", "muxer_seek", (unsigned long long)position,
                       (unsigned long long)m->buf_attach_pos,
                       (unsigned long long)(m->buf_attach_pos + m->buf_size));
            mp4_error(m, MP4_ERR_SEEK);
            return -1;
        }
        m->pos = position;
        return 0;
    }
    if (m->buf) {
        // Seeking a writer past its furthest byte fills the gap with zeros. Example: high_water
        // 100 and position 120 set pos to 100 and write 20 zero bytes, leaving pos at 120.
        if (position > m->high_water) {
            m->pos = m->high_water;
            return write_n(m, nullptr, position - m->high_water);
        }
        // Moving back is allowed only down to buf_attach_pos. Bytes before the window have already
        // left the buffer and cannot be rewritten.
        if (position >= m->buf_attach_pos) {
            m->pos = position;
            return 0;
        }
        log_printf("%s: dangerous seek %llu outside of any buffer!\n", "muxer_seek", (unsigned long long)position);
        mp4_error(m, MP4_ERR_SEEK);
        return -1;
    }
    // With no sink at all, the position is just a counter, so any target is accepted.
    m->pos = position;   // counting only
    return 0;
}

uint64_t muxer_pos(mp4_muxer *m)
{
    // After a write error the counted position may disagree with the real one. Only in that state
    // is the stream asked where it stands, and m->pos is corrected to match.
    if (m->error == MP4_ERR_WRITE) {
        int64_t fpos = -1;
        if (m->fd >= 0)
            fpos = lseek(m->fd, 0, SEEK_CUR);
        else if (m->file)
            fpos = ftello(m->file);
        if (fpos >= 0 && (uint64_t)fpos != m->pos) {
            log_printf("%s: warning ftell %llu != current_pos %llu\n", "muxer_pos", (unsigned long long)fpos,
                       (unsigned long long)m->pos);
            m->pos = (uint64_t)fpos;
        }
    }
    return m->pos;
}

static void put32(uint8_t *p, uint32_t v)
{
    // Big-endian byte order, the order every size and type field in a box header uses.
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static int read_back(mp4_muxer *m, uint64_t at, uint8_t *dst, size_t n)
{
    // pread reads at an explicit offset and leaves the descriptor's own offset untouched, so
    // m->pos stays valid for the next write.
    if (m->fd >= 0)
        return pread(m->fd, dst, n, (off_t)at) == (ssize_t)n ? 0 : -1;
    if (m->file) {
        // On a stdio stream this goes through muxer_seek, which flushes pending output and leaves
        // m->pos at `at`.
        if (muxer_seek(m, at) < 0)
            return -1;
        size_t r = fread(dst, 1, n, m->file);
        // re-sync the stream for writing whatever happened
        fseeko(m->file, (off_t)at, SEEK_SET);
        // A short read sets EOF on the stream. Clearing it matters because write_n refuses to
        // write to a stream whose error state is set.
        clearerr(m->file);
        return r == n ? 0 : -1;
    }
    // From a buffer, the whole range must lie inside the attached window. Otherwise the read
    // fails.
    if (m->buf && at >= m->buf_attach_pos && at + n <= m->buf_attach_pos + m->buf_size) {
        memcpy(dst, m->buf + (at - m->buf_attach_pos), n);
        return 0;
    }
    return -1;
}

int updateBoxSize(mp4_muxer *m, mp4_box *box)
{
    // Patching a header needs bytes that were already written, so a reader has nothing to update.
    if (mp4_is_reader(m)) {
        log_printf("%s: Can't update box size when reading!\n", "updateBoxSize");
        return -1;
    }
    uint64_t back = m->pos;
    // The header start is derived from payload_pos and header_size, so both must still be as
    // write_box recorded them.
    uint64_t start = box->payload_pos - box->header_size;
    uint8_t hdr[16];
    // A box that already has a 16-byte header keeps its 32-bit field at 1 and gets only its 64-bit
    // size, at start + 8.
    if (box->header_size == 16) {
        put32(hdr, (uint32_t)(box->size >> 32));
        put32(hdr + 4, (uint32_t)box->size);
        if (muxer_seek(m, start + 8) < 0 || write_n(m, hdr, 8) < 0)
            return -1;
    } else if (box->size <= 0xFFFFFFFFull) {
        put32(hdr, (uint32_t)box->size);
        if (muxer_seek(m, start) < 0 || write_n(m, hdr, 4) < 0)
            return -1;
    } else {
        // The size no longer fits 32 bits, so the header must grow by 8 bytes. That is possible
        // only when an 8-byte free (or wide in QuickTime mode) box lies directly in front of the
        // box, so its bytes can be absorbed.
        uint32_t placeholder = (m->mode & MP4_MODE_QT) ? T_WIDE : T_FREE;
        uint8_t front[8];
        if (start < 8)
            goto fail;
        // When the bytes in front cannot be read back, the placeholder is assumed to be there and
        // the rewrite goes ahead.
        if (read_back(m, start - 8, front, 8) < 0) {
            log_printf("%s: mp4 output file is not \"w+\"\n", "updateBoxSize");
            put32(front, 8);
            put32(front + 4, placeholder);
        }
        // Example: a box at start 1000 holding 5 GiB needs bytes 992..999 to read 00 00 00 08
        // followed by the placeholder type. Anything else fails.
        if (front[0] || front[1] || front[2] || front[3] != 8 ||
            (uint32_t)(front[4] << 24 | front[5] << 16 | front[6] << 8 | front[7]) != placeholder)
            goto fail;
        // The absorbed 8 bytes become part of this box's header. start moves back by 8 while
        // payload_pos stays where the data already lies.
        box->size += 8;
        box->header_size = 16;
        start -= 8;
        put32(hdr, 1);
        put32(hdr + 4, box->type);
        put32(hdr + 8, (uint32_t)(box->size >> 32));
        put32(hdr + 12, (uint32_t)box->size);
        if (muxer_seek(m, start) < 0 || write_n(m, hdr, 16) < 0)
            return -1;
    }
    // The write position returns to where it was, so the caller can keep writing after the patch.
    return muxer_seek(m, back);
fail:
    log_printf("%s: 64-bit failed  (size=%d type=%c%c%c%c)\n", "updateBoxSize", (int)box->size, FCC(box->type));
    muxer_seek(m, back);
    return -1;
}

// ---- nodes ----

void *(*mp4_box_realloc)(void *, size_t) = realloc;

mp4_box *new_box(uint32_t type)
{
    // An allocation failure ends the process instead of returning null. The size of 8 is the
    // header alone, and the resizable flag lets write_box recompute the size from the contents.
    mp4_box *b = (mp4_box *)calloc(1, sizeof(mp4_box));
    if (!b) {
        fprintf(stderr, "Fatal: out of memory\n");
        exit(1);
    }
    b->type = type;
    b->size = 8;
    b->header_size = 8;
    b->node_flags = BOX_HEAP | BOX_OWNS | BOX_RESIZABLE;
    return b;
}

void box_append_child(mp4_box *parent, mp4_box *child)
{
    // The child goes to the end of the list, so the write order is the order of appending. Its own
    // next link is reset, so it brings no siblings along.
    child->parent = parent;
    child->next = nullptr;
    if (!parent->child) {
        parent->child = child;
    } else {
        mp4_box *c = parent->child;
        while (c->next)
            c = c->next;
        c->next = child;
    }
    // The child's size is added to every ancestor up to the root. Example: appending a 20-byte box
    // to a trak inside moov grows both by 20.
    for (mp4_box *p = parent; p; p = p->parent)
        p->size += child->size;
}

// Frees b, every sibling after it, and all of their descendants. Tables and names are released
// only by nodes flagged as owning them, and a node itself is freed only when it is flagged as
// heap-allocated.
static void box_free_tree(mp4_box *b)
{
    while (b) {
        mp4_box *next = b->next;
        box_free_tree(b->child);
        if (b->node_flags & BOX_OWNS) {
            free(b->table);
            free(b->name);
        }
        if (b->node_flags & BOX_HEAP)
            free(b);
        b = next;
    }
}

void box_free(mp4_box *box)
{
    if (!box)
        return;
    // The box is unlinked from its parent's list, and its size is taken off every ancestor, which
    // undoes box_append_child.
    if (box->parent) {
        mp4_box **link = &box->parent->child;
        while (*link && *link != box)
            link = &(*link)->next;
        if (*link)
            *link = box->next;
        for (mp4_box *p = box->parent; p; p = p->parent)
            p->size -= box->size;
    }
    // next is cleared so the tree walk frees this subtree only, not the siblings that follow it.
    box->next = nullptr;
    box_free_tree(box);
}

mp4_box *box_find_child(mp4_box *node, uint32_t type)
{
    // Returns the first child of the type. A null node gives null, which lets box_find_path chain
    // lookups.
    if (!node)
        return nullptr;
    for (mp4_box *c = node->child; c; c = c->next)
        if (c->type == type)
            return c;
    return nullptr;
}

// The path is a run of four-character types with optional '/' between them, e.g. "moov/trak/mdia"
// makes three lookups. Every segment must be exactly four characters. An empty path returns the
// node itself, and a missing step returns null.
mp4_box *box_find_path(mp4_box *node, const char *path)
{
    while (node && *path) {
        uint32_t t = MP4_FOURCC(path[0], path[1], path[2], path[3]);
        node = box_find_child(node, t);
        path += 4;
        if (*path == '/')
            path++;
    }
    return node;
}

static size_t grow_capacity(size_t bytes)
{
    // Capacities grow in powers of two up to 1 MiB, then in whole MiB steps. Example: 3000 bytes
    // gives 4096, and 1,500,000 bytes gives 2,097,152.
    if (bytes == 0)
        return 0;
    if (bytes <= 0xFFFFF) {
        size_t c = 1;
        while (c < bytes)
            c <<= 1;
        return c;
    }
    return (bytes + 0xFFFFF) & ~(size_t)0xFFFFF;
}

int array_grow(void **array, uint32_t old_count, uint32_t new_count, size_t entry_size)
{
    // The capacity is derived from the counts, never stored. So *array must have been sized by
    // this function with the same entry_size, or old_cap would misstate it.
    size_t old_cap = grow_capacity((size_t)old_count * entry_size);
    size_t new_cap = grow_capacity((size_t)new_count * entry_size);
    // A realloc happens only when the capacity class changes, so appending one entry at a time
    // costs a logarithmic number of reallocations. A drop in class shrinks the array too.
    if (old_cap == new_cap && (*array || new_cap == 0))
        return 0;
    // A request for zero bytes still allocates one, so the array pointer stays non-null. On
    // failure *array is left as it was and 1 is returned.
    void *p = realloc(*array, new_cap ? new_cap : 1);
    if (!p) {
        log_printf("failed to allocate %u bytes\n", (unsigned)new_cap);
        return 1;
    }
    *array = p;
    return 0;
}

int box_table_resize(mp4_box *box, uint32_t count)
{
    // An entry is fields uint64 values wide, so fields must be set before the first resize and
    // stay the same afterwards. count changes only on success.
    if (array_grow((void **)&box->table, box->count, count, sizeof(uint64_t) * box->fields))
        return -1;
    box->count = count;
    return 0;
}

int box_table_append(mp4_box *box, const uint64_t *entry)
{
    if (box_table_resize(box, box->count + 1) < 0)
        return -1;
    // Copies one full row of fields values into the new last slot.
    memcpy(box->table + (size_t)(box->count - 1) * box->fields, entry, sizeof(uint64_t) * box->fields);
    return 0;
}

uint32_t box_handler_type(const mp4_box *node)
{
    // The walk starts at the node itself and stops at the nearest mdia. Only that mdia's hdlr is
    // consulted. A node outside any mdia, or an mdia with no hdlr, gives 0.
    for (const mp4_box *p = node; p; p = p->parent) {
        if (p->type == MP4_FOURCC('m', 'd', 'i', 'a')) {
            mp4_box *h = box_find_child((mp4_box *)p, MP4_FOURCC('h', 'd', 'l', 'r'));
            return h ? h->handler_type : 0;
        }
    }
    return 0;
}

// ---- sizes ----

static int container(uint32_t t)
{
    // These types carry nothing but child boxes, so payload_size gives them 0 and checkBoxSize
    // adds their children.
    switch (t) {
    case MP4_FOURCC('m', 'o', 'o', 'v'): case MP4_FOURCC('t', 'r', 'a', 'k'): case MP4_FOURCC('m', 'd', 'i', 'a'):
    case MP4_FOURCC('m', 'i', 'n', 'f'): case MP4_FOURCC('d', 'i', 'n', 'f'): case MP4_FOURCC('s', 't', 'b', 'l'):
    case MP4_FOURCC('e', 'd', 't', 's'): case MP4_FOURCC('m', 'v', 'e', 'x'): case MP4_FOURCC('m', 'o', 'o', 'f'):
    case MP4_FOURCC('t', 'r', 'a', 'f'): case MP4_FOURCC('u', 'd', 't', 'a'): case MP4_FOURCC('i', 'l', 's', 't'):
    case MP4_FOURCC('m', 'f', 'r', 'a'): case MP4_FOURCC('r', 'm', 'r', 'a'): case MP4_FOURCC('r', 'm', 'd', 'a'):
        return 1;
    }
    return 0;
}

static int is_visual_entry(uint32_t t)
{
    // These sample-entry types count as visual whatever handler their track declares.
    return t == MP4_FOURCC('a', 'v', 'c', '1') || t == MP4_FOURCC('m', 'p', '4', 'v') ||
           t == MP4_FOURCC('j', 'p', 'e', 'g') || t == MP4_FOURCC('m', 'p', '2', 'v');
}

static int long_times(const mp4_box *b)
{
    switch (b->type) {
    case MP4_FOURCC('m', 'v', 'h', 'd'): case MP4_FOURCC('t', 'k', 'h', 'd'): case MP4_FOURCC('m', 'd', 'h', 'd'):
    case MP4_FOURCC('m', 'e', 'h', 'd'):
        // Any time value above 32 bits makes the header need version 1, which stores 64-bit times.
        return b->creation_time > 0xFFFFFFFFull || b->modification_time > 0xFFFFFFFFull ||
               b->duration > 0xFFFFFFFFull;
    case MP4_FOURCC('e', 'l', 's', 't'):
        // An edit list needs version 1 once any segment duration exceeds 32 bits or any media time
        // falls outside the signed 32-bit range.
        for (uint32_t i = 0; i < b->count; i++) {
            int64_t mt = (int64_t)b->table[i * 3 + 1];
            if (b->table[i * 3] > 0xFFFFFFFFull || mt > INT32_MAX || mt < INT32_MIN)
                return 1;
        }
        return 0;
    }
    return 0;
}

static uint32_t len_bytes(uint32_t len)
{
    // Descriptor lengths use 7 bits per byte. Example: 200 needs 2 bytes, 0x3FFF still 2, and
    // 0x4000 needs 3. Anything from 0x200000 up is given 4.
    return len < 0x80 ? 1 : len < 0x4000 ? 2 : len < 0x200000 ? 3 : 4;
}

// A descriptor costs its tag byte, its length bytes and its payload.
static uint32_t desc_size(uint32_t payload) { return 1 + len_bytes(payload) + payload; }

// 13 = object type 1 + stream type 1 + buffer size 3 + max bitrate 4 + average bitrate 4. The
// decoder-specific descriptor is added only when present.
static uint32_t dcd_payload(const mp4_es *es) { return 13 + (es->has_dsi ? desc_size(es->dsi_len) : 0); }

// 3 = ES id 2 + flags 1. No optional fields are counted, which matches write_descriptor masking
// those flag bits off. The final 1 is the one-byte SL config payload.
static uint32_t es_payload(const mp4_es *es) { return 3 + desc_size(dcd_payload(es)) + desc_size(1); }

// 12 = the 8-byte box header plus version and flags. Example with a 2-byte DSI: dcd 17, wrapped
// 19; es 3+19+3 = 25, wrapped 27; total 39.
uint32_t mp4_esds_size(const mp4_es *es) { return 12 + desc_size(es_payload(es)); }

// Gives the payload length that rw_fields produces for the box. known is 1 when computed, -1 for a
// sample entry under an unrecognised handler, and 0 for an unrecognised type. Both unknown cases
// fall back to the stored size minus the header.
static uint64_t payload_size(const mp4_box *b, int *known)
{
    uint32_t t = b->type;
    int v1 = long_times(b);
    *known = 1;
    if (container(t))
        return 0;
    switch (t) {
    case MP4_FOURCC('f', 't', 'y', 'p'): return 8 + 4ull * b->count;
    // Version 0: 4 version/flags + 3×4 times + timescale 4 + rate 4 + volume 2 + 10 reserved + 36
    // matrix + 24 reserved + next id 4 = 100. Version 1 widens three times by 4 bytes each.
    case MP4_FOURCC('m', 'v', 'h', 'd'): return v1 ? 112 : 100;
    case MP4_FOURCC('t', 'k', 'h', 'd'): return v1 ? 96 : 84;
    case MP4_FOURCC('m', 'd', 'h', 'd'): return v1 ? 36 : 24;
    case MP4_FOURCC('m', 'e', 'h', 'd'): return v1 ? 12 : 8;
    // 24 = version/flags 4 + pre-defined 4 + handler type 4 + reserved 12, then the name and its
    // terminating NUL.
    case MP4_FOURCC('h', 'd', 'l', 'r'): return 24 + (b->name ? strlen(b->name) : 0) + 1;
    case MP4_FOURCC('v', 'm', 'h', 'd'): return 12;
    case MP4_FOURCC('s', 'm', 'h', 'd'): return 8;
    case MP4_FOURCC('n', 'm', 'h', 'd'): return 4;
    case MP4_FOURCC('d', 'r', 'e', 'f'): return 8;
    case MP4_FOURCC('u', 'r', 'l', ' '): case MP4_FOURCC('a', 'l', 'i', 's'): return 4;
    case MP4_FOURCC('s', 't', 's', 'd'): return 8;
    // 11 = five fixed bytes, the SPS count byte with a 2-byte length, and the PPS count byte with
    // a 2-byte length. This covers one SPS and one PPS, which is what rw_fields writes.
    case MP4_FOURCC('a', 'v', 'c', 'C'): return 11ull + b->sps_len + b->pps_len;
    case MP4_FOURCC('p', 'a', 's', 'p'): return 8;
    case MP4_FOURCC('b', 't', 'r', 't'): return 12;
    case MP4_FOURCC('e', 's', 'd', 's'): return mp4_esds_size(&b->es) - 8;
    // 4 for version/flags, then one descriptor whose 7-byte payload is 2 id bytes and 5 profile
    // bytes.
    case MP4_FOURCC('i', 'o', 'd', 's'): return 4 + desc_size(7);
    case MP4_FOURCC('c', 'h', 'a', 'n'): return 16;
    case MP4_FOURCC('s', 't', 't', 's'): case MP4_FOURCC('c', 't', 't', 's'): return 8 + 8ull * b->count;
    case MP4_FOURCC('s', 't', 's', 's'): case MP4_FOURCC('s', 't', 'c', 'o'): return 8 + 4ull * b->count;
    case MP4_FOURCC('c', 'o', '6', '4'): return 8 + 8ull * b->count;
    case MP4_FOURCC('s', 't', 's', 'c'): return 8 + 12ull * b->count;
    // 12 = version/flags + sample_size + count. A per-sample table exists only when sample_size is
    // 0.
    case MP4_FOURCC('s', 't', 's', 'z'): return 12 + (b->sample_size ? 0 : 4ull * b->count);
    case MP4_FOURCC('e', 'l', 's', 't'): return 8 + (v1 ? 20ull : 12ull) * b->count;
    // Version 1 inserts a 4-byte default_length. Each entry counts 2 bytes, the width of the roll
    // entries rw_fields handles.
    case MP4_FOURCC('s', 'g', 'p', 'd'): return (b->version >= 1 ? 16 : 12) + 2ull * b->count;
    case MP4_FOURCC('s', 'b', 'g', 'p'): return 12 + 8ull * b->count;
    case MP4_FOURCC('t', 'r', 'e', 'x'): return 24;
    case MP4_FOURCC('m', 'f', 'h', 'd'): return 8;
    }
    // 78 bytes of visual sample entry, the same sum of fields rw_visual_entry reads and writes.
    if (is_visual_entry(t) || box_handler_type(b) == MP4_FOURCC('v', 'i', 'd', 'e'))
        return 78;
    if (t == MP4_FOURCC('m', 'p', '4', 'a') || t == MP4_FOURCC('t', 'w', 'o', 's') ||
        t == MP4_FOURCC('s', 'o', 'w', 't'))
        return b->sd_version == 1 ? 44 : 28;
    if (b->parent && b->parent->type == MP4_FOURCC('s', 't', 's', 'd')) {
        uint32_t h = box_handler_type(b);
        if (h == MP4_FOURCC('s', 'o', 'u', 'n'))
            return b->sd_version == 1 ? 44 : 28;
        if (h == MP4_FOURCC('h', 'i', 'n', 't') || h == MP4_FOURCC('s', 'u', 'b', 'p') ||
            h == MP4_FOURCC('m', 'e', 't', 'a'))
            return 8;
        *known = -1;
        return b->size > b->header_size ? b->size - b->header_size : 0;
    }
    *known = 0;
    return b->size > b->header_size ? b->size - b->header_size : 0;
}

int box_is_known(const mp4_box *node)
{
    // Padding, media data and meta boxes never count as known, whatever their contents.
    if (node->type == T_MDAT || node->type == T_FREE || node->type == T_WIDE ||
        node->type == MP4_FOURCC('s', 'k', 'i', 'p') || node->type == MP4_FOURCC('m', 'e', 't', 'a'))
        return 0;
    int known;
    payload_size(node, &known);
    return known > 0;
}

uint64_t checkBoxSize(const mp4_box *node)
{
    if (!node)
        return 0;
    // Padding and media data hold opaque bytes, so their stored size is taken as it stands.
    if (node->type == T_MDAT || node->type == T_FREE || node->type == T_WIDE ||
        node->type == MP4_FOURCC('s', 'k', 'i', 'p'))
        return node->size;
    int known;
    // Each box here counts an 8-byte header. A 64-bit header is not included in this figure.
    uint64_t n = 8 + payload_size(node, &known);
    if (known < 0) {
        uint32_t h = box_handler_type(node);
        log_printf("%s: unhandled handler_type=%c%c%c%c\n", "checkBoxSize", FCC(h));
        // For an unrecognised entry or type, the stored size is returned as it is and the children
        // are not summed, on the view that the stored size already covers them.
        return node->size;
    }
    if (!known) {
        log_printf("%s: unhandled type=%c%c%c%c size=%llu\n", "checkBoxSize", FCC(node->type),
                   (unsigned long long)node->size);
        return node->size;
    }
    // Children add their own recursively checked sizes. Example: a trak holding two 100-byte
    // children is 8 + 0 + 200.
    for (const mp4_box *c = node->child; c; c = c->next)
        n += checkBoxSize(c);
    return n;
}

// ---- rwBox ----

namespace {

// State of one rwBox pass. fail is sticky: once set, every read returns false or zeros until
// read_box clears it. end bounds reads, and the stage holds written fields until flush, so cur(),
// not m->pos, is the logical write position.
struct RW {
    mp4_muxer *m;
    bool writing;
    bool fail;
    uint64_t end;          // reader: end of the box being parsed
    uint8_t stage[16384];  // writer: fields are gathered here so tables leave in large writes
    size_t staged;
};

// Every increment in read_box and write_box is paired with a decrement, so the indent returns to
// its start after each box.
int indent_level;   // verbose dump indentation, process-wide

void vprint(RW &rw, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vprint(RW &rw, const char *fmt, ...)
{
    if (!(rw.m->mode & MP4_MODE_VERBOSE))
        return;
    char line[256];
    // Indentation is two spaces per level, capped at 60. The rest of the line is cut at 256 bytes
    // by vsnprintf.
    int ind = indent_level * 2 < 60 ? indent_level * 2 : 60;
    memset(line, ' ', ind);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + ind, sizeof line - ind, fmt, ap);
    va_end(ap);
    log_print_raw("%s", line);
}

void flush(RW &rw)
{
    // Errors from write_n are left recorded in the muxer's error code. The stage is emptied either
    // way.
    if (rw.writing && rw.staged) {
        write_n(rw.m, rw.stage, rw.staged);
        rw.staged = 0;
    }
}

// Staged bytes are already part of the output order, so they count toward the position.
uint64_t cur(RW &rw) { return rw.m->pos + rw.staged; }

void put(RW &rw, const uint8_t *p, size_t n)
{
    // A field that would overflow the stage first flushes what is staged, which keeps bytes in
    // order. Example: with 16000 staged, a 500-byte field flushes the 16000 and then stages 500.
    if (rw.staged + n > sizeof rw.stage)
        flush(rw);
    // A field larger than the whole stage goes straight to write_n. The flush above has already
    // emptied the stage, so order is kept.
    if (n > sizeof rw.stage) {
        write_n(rw.m, p, n);
        return;
    }
    if (p)
        memcpy(rw.stage + rw.staged, p, n);
    else
        memset(rw.stage + rw.staged, 0, n);
    rw.staged += n;
}

// The payload of a free box.
void put_gap(RW &rw, uint64_t n)
{
    mp4_muxer *m = rw.m;
    // Sparse gaps need a real file or descriptor to seek in. A buffer or counting-only muxer gets
    // zeros (or a count) through put instead.
    if (m->sparse_gaps && (m->fd >= 0 || m->file)) {
        // The moov reserve: megabytes of zeros on every rewrite would cost more than the
        // recording itself; a seek leaves the bytes there (or a hole) as they are.
        flush(rw);
        muxer_seek(m, m->pos + n);
        return;
    }
    put(rw, nullptr, n);
}

bool get(RW &rw, uint8_t *p, size_t n)
{
    if (rw.fail)
        return false;
    // The bound is checked before reading, so a bad length cannot pull in bytes from the next box.
    // A read that comes up short also sets fail.
    if (rw.m->pos + n > rw.end || read_n(rw.m, p, n) < 0) {
        rw.fail = true;
        return false;
    }
    return true;
}

uint64_t rd_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    // Big-endian accumulation over 1 to 8 bytes.
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

void rw_uint(RW &rw, uint64_t &v, int bytes)
{
    uint8_t b[8];
    // The same call writes a field or reads it. The byte count alone sets its width in both
    // directions.
    if (rw.writing) {
        for (int i = 0; i < bytes; i++)
            b[i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
        put(rw, b, bytes);
    } else {
        // A failed read yields 0, so fields read after a failure come out zeroed, not stale.
        v = get(rw, b, bytes) ? rd_be(b, bytes) : 0;
    }
}

template <typename T> void f(RW &rw, T &v, int bytes)
{
    // The value is masked to the field width before writing. Example: an int16 of -2 at 2 bytes
    // becomes 0xFFFE and goes out as FF FE. On read the value is converted back to T.
    uint64_t x = (uint64_t)v;
    if (bytes < 8)
        x &= (1ull << (8 * bytes)) - 1;
    rw_uint(rw, x, bytes);
    if (!rw.writing)
        v = (T)x;
}

void fconst(RW &rw, int bits, uint32_t value)
{
    // Only whole-byte widths are handled. Any other width writes nothing and reads nothing, and
    // only logs.
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        log_printf("unhandled pre_defined size %d\n", bits);
        return;
    }
    uint64_t x = value;
    // When reading, the constant is not compared against the input: the bytes are just consumed
    // and discarded.
    rw_uint(rw, x, bits / 8);
}

void fskip(RW &rw, size_t n)
{
    // Writing emits n zero bytes. Reading moves forward, and a skip past the box end sets fail
    // without moving.
    if (rw.writing) {
        put(rw, nullptr, n);
    } else if (!rw.fail) {
        if (rw.m->pos + n > rw.end)
            rw.fail = true;
        else
            muxer_seek(rw.m, rw.m->pos + n);
    }
}

void fbytes(RW &rw, uint8_t *p, size_t n)
{
    if (rw.writing)
        put(rw, p, n);
    else if (!get(rw, p, n))
        memset(p, 0, n);
}

void full(RW &rw, mp4_box *b)
{
    // The version must be read before any times, because times() picks the field width from it.
    f(rw, b->version, 1);
    f(rw, b->flags, 3);
}

void times(RW &rw, mp4_box *b, uint64_t &v)
{
    // Version 1 stores times in 8 bytes, any other version in 4.
    f(rw, v, b->version == 1 ? 8 : 4);
}

// Table entries are uint64 per field; widths say how each field is stored.
bool rw_table(RW &rw, mp4_box *b, uint32_t count, const int *widths, int fields)
{
    size_t entry_bytes = 0;
    for (int i = 0; i < fields; i++)
        entry_bytes += widths[i];
    if (!rw.writing) {
        // a count is believed only as far as the box really holds the entries
        if (rw.fail || (uint64_t)count * entry_bytes > rw.end - rw.m->pos) {
            rw.fail = true;
            return false;
        }
        b->fields = (uint8_t)fields;
        // count is reset so the resize derives its old capacity from zero and the table is sized
        // for exactly the entries read.
        b->count = 0;
        if (box_table_resize(b, count) < 0) {
            mp4_error(rw.m, MP4_ERR_NOMEM);
            rw.fail = true;
            return false;
        }
    }
    // When writing, the table must already hold count rows of fields values. Each field goes out
    // at its own width.
    for (uint32_t i = 0; i < count; i++)
        for (int k = 0; k < fields; k++)
            rw_uint(rw, b->table[(size_t)i * fields + k], widths[k]);
    return !rw.fail;
}

uint32_t rw_desc_len(RW &rw, uint32_t len)
{
    if (rw.writing) {
        uint32_t n = len_bytes(len);
        for (int i = (int)n - 1; i >= 0; i--) {
            // Length bytes go out most significant group first, with 0x80 on all but the last.
            // Example: 200 becomes 0x81 0x48.
            uint8_t byte = (uint8_t)((len >> (7 * i)) & 0x7F) | (i ? 0x80 : 0);
            put(rw, &byte, 1);
        }
        return len;
    }
    // When reading, the argument is ignored. At most 4 bytes are taken, and a byte without 0x80
    // ends the value. A failed read returns 0 with fail set.
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t byte;
        if (!get(rw, &byte, 1))
            return 0;
        v = v << 7 | (byte & 0x7F);
        if (!(byte & 0x80))
            break;
    }
    return v;
}

void rw_descriptor(RW &rw, mp4_es *es, int depth);

void read_sub_descriptors(RW &rw, mp4_es *es, uint64_t end, int depth)
{
    // Sub-descriptors are read while at least 2 bytes, a tag and a length, remain. The reader's
    // end is narrowed to the enclosing descriptor and restored after each one.
    while (!rw.fail && rw.m->pos + 2 <= end) {
        uint64_t saved = rw.end;
        rw.end = end;
        rw_descriptor(rw, es, depth + 1);
        rw.end = saved;
    }
}

void write_descriptor(RW &rw, mp4_es *es, uint8_t tag);

// Used only for reading; write_descriptor produces the output. It recurses through nested
// descriptors, and any depth beyond 8 fails the box.
void rw_descriptor(RW &rw, mp4_es *es, int depth)
{
    if (depth > 8) {
        rw.fail = true;
        return;
    }
    uint8_t tag = 0;
    f(rw, tag, 1);
    uint32_t len = rw_desc_len(rw, 0);
    if (rw.fail)
        return;
    uint64_t start = rw.m->pos;
    // The declared length must fit in what is left of the enclosing range, or the whole box is
    // marked bad.
    if (len > rw.end - start) {
        rw.fail = true;
        return;
    }
    uint64_t end = start + len;
    uint64_t saved = rw.end;
    rw.end = end;
    vprint(rw, "tag: 0x%x  length: %u\n", tag, len);
    switch (tag) {
    case 3: {
        es->tag = 3;
        f(rw, es->es_id, 2);
        f(rw, es->es_flags, 1);
        // Each set flag bit brings an optional field, and all of them are skipped: 2 bytes for
        // 0x80 and for 0x20, and a length-prefixed string for 0x40.
        if (es->es_flags & 0x80)
            fskip(rw, 2);
        if (es->es_flags & 0x40) {
            uint8_t url_len = 0;
            f(rw, url_len, 1);
            fskip(rw, url_len);
        }
        if (es->es_flags & 0x20)
            fskip(rw, 2);
        read_sub_descriptors(rw, es, end, depth);
        break;
    }
    case 4:
        f(rw, es->object_type, 1);
        f(rw, es->stream_type, 1);
        f(rw, es->buffer_size_db, 3);
        f(rw, es->max_bitrate, 4);
        f(rw, es->avg_bitrate, 4);
        vprint(rw, "objectTypeIndication: 0x%x\n", es->object_type);
        vprint(rw, "bufferSizeDB: %d\n", (int)es->buffer_size_db);
        vprint(rw, "maxBitrate: %u\n", es->max_bitrate);
        vprint(rw, "avgBitrate: %u\n", es->avg_bitrate);
        read_sub_descriptors(rw, es, end, depth);
        break;
    case 5: {
        uint32_t keep = len;
        // Only MP4_DSI_MAX bytes are kept. The rest of the descriptor is passed over by the seek
        // to its end below.
        if (len > MP4_DSI_MAX) {
            log_printf("%s: decSpecificInfo size %d truncated\n", "rwDescriptor", (int)len);
            keep = MP4_DSI_MAX;
        }
        es->has_dsi = 1;
        es->dsi_len = (uint16_t)keep;
        fbytes(rw, es->dsi, keep);
        if (keep >= 2 && es->object_type == 0x40) {
            vprint(rw, "object type: %d\n", es->dsi[0] >> 3);
            // Example with DSI bytes 0x12 0x10: the first five bits give 2, the frequency index is
            // (2<<1)|0 = 4, and the channel config is (0x10>>3)&15 = 2.
            int idx = (es->dsi[0] & 7) << 1 | es->dsi[1] >> 7;
            vprint(rw, "frequency index: %d (%d)\n", idx, idx);
            vprint(rw, "channel config: %d\n", (es->dsi[1] >> 3) & 15);
        }
        break;
    }
    case 6:
        f(rw, es->sl_predefined, 1);
        break;
    case 1: case 2: case 16: {
        es->tag = tag;
        uint16_t w = 0;
        f(rw, w, 2);
        // The top 10 bits are the id. Example: 0x004F gives id 1 with bit 0x20 clear, so five
        // profile bytes follow for tags other than 1.
        es->od_id = w >> 6;
        if (!(w & 0x20) && tag != 1)
            fbytes(rw, es->profiles, 5);
        read_sub_descriptors(rw, es, end, depth);
        break;
    }
    default:
        break;
    }
    rw.end = saved;
    // After a good parse the position moves to the descriptor's declared end, so any fields not
    // parsed are passed over.
    if (!rw.fail)
        muxer_seek(rw.m, end);
}

// Lengths come from the same helpers mp4_esds_size uses, so the bytes written match the size
// payload_size predicted for the box.
void write_descriptor(RW &rw, mp4_es *es, uint8_t tag)
{
    put(rw, &tag, 1);
    switch (tag) {
    case 3: {
        rw_desc_len(rw, es_payload(es));
        f(rw, es->es_id, 2);
        // The three optional-field flags are cleared, because es_payload counts none of those
        // fields and none are written.
        uint8_t fl = es->es_flags & 0x1F;
        f(rw, fl, 1);
        write_descriptor(rw, es, 4);
        write_descriptor(rw, es, 6);
        break;
    }
    case 4:
        rw_desc_len(rw, dcd_payload(es));
        f(rw, es->object_type, 1);
        f(rw, es->stream_type, 1);
        f(rw, es->buffer_size_db, 3);
        f(rw, es->max_bitrate, 4);
        f(rw, es->avg_bitrate, 4);
        if (es->has_dsi)
            write_descriptor(rw, es, 5);
        break;
    case 5:
        rw_desc_len(rw, es->dsi_len);
        put(rw, es->dsi, es->dsi_len);
        break;
    case 6:
        rw_desc_len(rw, 1);
        f(rw, es->sl_predefined, 1);
        break;
    case 16: {
        rw_desc_len(rw, 7);
        // Bit 0x20 is left clear, which tells a reader that the five profile bytes follow.
        uint16_t w = (uint16_t)(es->od_id << 6 | 0x0F);
        f(rw, w, 2);
        put(rw, es->profiles, 5);
        break;
    }
    }
}

void rw_fields(RW &rw, mp4_box *b);

void rw_visual_entry(RW &rw, mp4_box *b)
{
    // 6 reserved bytes, then the data reference index, then the rest of the 78-byte layout
    // payload_size counts.
    fskip(rw, 6);
    f(rw, b->data_reference_index, 2);
    fconst(rw, 16, 0);
    fconst(rw, 16, 0);
    fskip(rw, 12);
    f(rw, b->se_width, 2);
    f(rw, b->se_height, 2);
    f(rw, b->hres, 4);
    f(rw, b->vres, 4);
    fconst(rw, 32, 0);
    f(rw, b->frame_count, 2);
    fbytes(rw, b->compressorname, 32);
    f(rw, b->depth, 2);
    fconst(rw, 16, 0xFFFF);
}

void rw_audio_entry(RW &rw, mp4_box *b)
{
    fskip(rw, 6);
    f(rw, b->data_reference_index, 2);
    // The version is read before it is tested below, so a version-1 entry's extra 16 bytes are
    // read too.
    f(rw, b->sd_version, 2);
    fconst(rw, 16, 0);
    fconst(rw, 32, 0);
    f(rw, b->channelcount, 2);
    f(rw, b->samplesize, 2);
    f(rw, b->compression_id, 2);
    fconst(rw, 16, 0);
    f(rw, b->samplerate, 4);
    if (b->sd_version == 1) {
        f(rw, b->samples_per_packet, 4);
        f(rw, b->bytes_per_packet, 4);
        f(rw, b->bytes_per_frame, 4);
        f(rw, b->bytes_per_sample, 4);
    }
}

// Each case lists a box's fields in byte order, and the one list serves both directions. When
// writing, payload_size must agree with what a case emits, or write_box finds a size mismatch.
void rw_fields(RW &rw, mp4_box *b)
{
    static const int w4[] = {4, 4, 4, 4};
    static const int w8[] = {8};
    uint32_t t = b->type;
    switch (t) {
    case MP4_FOURCC('f', 't', 'y', 'p'): {
        f(rw, b->major_brand, 4);
        f(rw, b->minor_version, 4);
        vprint(rw, "major_brand: 0x%0x (%c%c%c%c)\n", b->major_brand, FCC(b->major_brand));
        vprint(rw, "minor_version: %x\n", b->minor_version);
        // When reading, the brand count is taken from the bytes left: each brand is 4 bytes, and a
        // trailing partial one is ignored.
        uint32_t n = rw.writing ? b->count : (uint32_t)((rw.end - rw.m->pos) / 4);
        rw_table(rw, b, n, w4, 1);
        for (uint32_t i = 0; i < b->count; i++)
            vprint(rw, "compatible_brand[%d]: 0x%0x (%c%c%c%c)\n", (int)i, (uint32_t)b->table[i],
                   FCC((uint32_t)b->table[i]));
        return;
    }
    case MP4_FOURCC('m', 'v', 'h', 'd'):
        // The version is chosen from the values before they are written, the same test
        // payload_size uses, so the predicted and actual sizes agree.
        if (rw.writing)
            b->version = long_times(b) ? 1 : 0;
        full(rw, b);
        times(rw, b, b->creation_time);
        times(rw, b, b->modification_time);
        f(rw, b->timescale, 4);
        times(rw, b, b->duration);
        f(rw, b->rate, 4);
        f(rw, b->volume, 2);
        fskip(rw, 10);
        for (int i = 0; i < 9; i++)
            f(rw, b->matrix[i], 4);
        fskip(rw, 24);
        f(rw, b->next_track_id, 4);
        vprint(rw, "creation_time: %llu\n", (unsigned long long)b->creation_time);
        vprint(rw, "timescale: %u\n", b->timescale);
        break;
    case MP4_FOURCC('t', 'k', 'h', 'd'):
        if (rw.writing)
            b->version = long_times(b) ? 1 : 0;
        full(rw, b);
        times(rw, b, b->creation_time);
        times(rw, b, b->modification_time);
        f(rw, b->track_id, 4);
        fconst(rw, 32, 0);
        times(rw, b, b->duration);
        fskip(rw, 8);
        f(rw, b->layer, 2);
        f(rw, b->alternate_group, 2);
        f(rw, b->volume, 2);
        fconst(rw, 16, 0);
        for (int i = 0; i < 9; i++)
            f(rw, b->matrix[i], 4);
        f(rw, b->width, 4);
        f(rw, b->height, 4);
        break;
    case MP4_FOURCC('m', 'd', 'h', 'd'):
        if (rw.writing)
            b->version = long_times(b) ? 1 : 0;
        full(rw, b);
        times(rw, b, b->creation_time);
        times(rw, b, b->modification_time);
        f(rw, b->timescale, 4);
        times(rw, b, b->duration);
        f(rw, b->language, 2);
        fconst(rw, 16, 0);
        vprint(rw, "timescale: %u\n", b->timescale);
        if (b->timescale) {
            uint64_t ms = b->duration * 1000 / b->timescale;
            vprint(rw, "duration: %llu (%d:%02d:%02d.%03d)\n", (unsigned long long)b->duration,
                   (int)(ms / 3600000), (int)(ms / 60000 % 60), (int)(ms / 1000 % 60), (int)(ms % 1000));
        }
        break;
    case MP4_FOURCC('m', 'e', 'h', 'd'):
        if (rw.writing)
            b->version = long_times(b) ? 1 : 0;
        full(rw, b);
        times(rw, b, b->duration);
        break;
    case MP4_FOURCC('h', 'd', 'l', 'r'): {
        full(rw, b);
        fconst(rw, 32, 0);
        f(rw, b->handler_type, 4);
        fskip(rw, 12);
        if (rw.writing) {
            // The name is written with its terminating NUL, an absent name as a lone NUL.
            put(rw, (const uint8_t *)(b->name ? b->name : ""), (b->name ? strlen(b->name) : 0) + 1);
        } else if (!rw.fail) {
            // At most 255 bytes of the remaining payload are taken. calloc leaves room for a
            // terminator, and the old name is replaced only after a good read.
            uint64_t n = rw.end - rw.m->pos;
            if (n > 255)
                n = 255;
            char *s = (char *)calloc(1, n + 1);
            if (s && get(rw, (uint8_t *)s, n)) {
                free(b->name);
                b->name = s;
            } else {
                free(s);
            }
        }
        break;
    }
    case MP4_FOURCC('v', 'm', 'h', 'd'):
        full(rw, b);
        f(rw, b->graphicsmode, 2);
        for (auto &c : b->opcolor)
            f(rw, c, 2);
        break;
    case MP4_FOURCC('s', 'm', 'h', 'd'):
        full(rw, b);
        f(rw, b->balance, 2);
        fconst(rw, 16, 0);
        break;
    case MP4_FOURCC('n', 'm', 'h', 'd'): case MP4_FOURCC('u', 'r', 'l', ' '): case MP4_FOURCC('a', 'l', 'i', 's'):
        full(rw, b);
        break;
    case MP4_FOURCC('d', 'r', 'e', 'f'): case MP4_FOURCC('s', 't', 's', 'd'):
        full(rw, b);
        f(rw, b->entry_count, 4);
        break;
    case MP4_FOURCC('a', 'v', 'c', 'C'): {
        f(rw, b->avc_version, 1);
        f(rw, b->avc_profile, 1);
        f(rw, b->avc_compat, 1);
        f(rw, b->avc_level, 1);
        // The six high bits are forced to 1 on write. On read only the low two bits are kept.
        uint8_t lsm = (uint8_t)(0xFC | b->length_size_minus_one);
        f(rw, lsm, 1);
        b->length_size_minus_one = lsm & 3;
        // On write, 0xE1 declares exactly one SPS. On read, the low five bits are the count.
        uint8_t nsps = rw.writing ? 0xE1 : 0;
        f(rw, nsps, 1);
        if (rw.writing || (nsps & 0x1F)) {
            uint16_t l = b->sps_len;
            f(rw, l, 2);
            if (!rw.writing && l > MP4_PARAM_MAX) {
                rw.fail = true;   // more than the configuration may hold
                break;
            }
            b->sps_len = l;
            fbytes(rw, b->sps, l);
            // Only the first SPS is stored. Each further one has its length read and its bytes
            // skipped.
            for (int i = 1; !rw.writing && i < (nsps & 0x1F) && !rw.fail; i++) {
                f(rw, l, 2);
                fskip(rw, l);
            }
        }
        // One PPS is written. On read only the first is stored, and any more are passed over by
        // read_box's seek to the box end.
        uint8_t npps = rw.writing ? 1 : 0;
        f(rw, npps, 1);
        if (rw.writing || npps) {
            uint16_t l = b->pps_len;
            f(rw, l, 2);
            // The SPS and PPS are held against one shared limit, so their lengths together must
            // stay within it.
            if (!rw.writing && (l > MP4_PARAM_MAX || l + b->sps_len > MP4_PARAM_MAX)) {
                rw.fail = true;
                break;
            }
            b->pps_len = l;
            fbytes(rw, b->pps, l);
        }
        return;
    }
    case MP4_FOURCC('p', 'a', 's', 'p'):
        f(rw, b->hspacing, 4);
        f(rw, b->vspacing, 4);
        vprint(rw, "hSpacing: %u\n", b->hspacing);
        break;
    case MP4_FOURCC('b', 't', 'r', 't'):
        f(rw, b->buffer_size_db, 4);
        f(rw, b->max_bitrate, 4);
        f(rw, b->avg_bitrate, 4);
        break;
    case MP4_FOURCC('e', 's', 'd', 's'): case MP4_FOURCC('i', 'o', 'd', 's'):
        full(rw, b);
        // An esds starts with the ES descriptor (tag 3) and an iods with tag 16. The reader parses
        // whichever tag it finds.
        if (rw.writing)
            write_descriptor(rw, &b->es, t == MP4_FOURCC('e', 's', 'd', 's') ? 3 : 16);
        else
            rw_descriptor(rw, &b->es, 0);
        return;
    case MP4_FOURCC('c', 'h', 'a', 'n'):
        full(rw, b);
        f(rw, b->layout_tag, 4);
        fconst(rw, 32, 0);
        fconst(rw, 32, 0);
        break;
    case MP4_FOURCC('s', 't', 't', 's'): case MP4_FOURCC('c', 't', 't', 's'): case MP4_FOURCC('s', 't', 's', 's'):
    case MP4_FOURCC('s', 't', 'c', 'o'): case MP4_FOURCC('c', 'o', '6', '4'): case MP4_FOURCC('s', 't', 's', 'c'): {
        full(rw, b);
        uint32_t n = b->count;
        f(rw, n, 4);
        // stts and ctts rows hold 2 fields, stsc rows 3, and the others 1. co64 uses the single
        // 8-byte width, every other type 4 bytes per field.
        int fields = (t == MP4_FOURCC('s', 't', 't', 's') || t == MP4_FOURCC('c', 't', 't', 's')) ? 2
                     : t == MP4_FOURCC('s', 't', 's', 'c')                                        ? 3
                                                                                                   : 1;
        rw_table(rw, b, n, t == MP4_FOURCC('c', 'o', '6', '4') ? w8 : w4, fields);
        break;
    }
    case MP4_FOURCC('s', 't', 's', 'z'): {
        full(rw, b);
        f(rw, b->sample_size, 4);
        // With a constant sample size there is no table, and the count field carries sample_count.
        // Otherwise it is the table's length.
        uint32_t n = b->sample_size ? b->sample_count : b->count;
        f(rw, n, 4);
        if (b->sample_size) {
            b->sample_count = n;
        } else {
            rw_table(rw, b, n, w4, 1);
            b->sample_count = b->count;
        }
        break;
    }
    case MP4_FOURCC('e', 'l', 's', 't'): {
        if (rw.writing)
            b->version = long_times(b) ? 1 : 0;
        full(rw, b);
        uint32_t n = b->count;
        f(rw, n, 4);
        static const int v0[] = {4, 4, 4};
        static const int v1[] = {8, 8, 4};
        rw_table(rw, b, n, b->version == 1 ? v1 : v0, 3);
        if (!rw.writing && b->version != 1) {
            // Example: a version-0 media time of 0xFFFFFFFF is stored as -1 in 64 bits. long_times
            // then sees -1 and keeps version 0 when it is written back.
            for (uint32_t i = 0; i < b->count; i++)   // media_time is signed
                b->table[i * 3 + 1] = (uint64_t)(int64_t)(int32_t)(uint32_t)b->table[i * 3 + 1];
        }
        break;
    }
    case MP4_FOURCC('s', 'g', 'p', 'd'): {
        full(rw, b);
        f(rw, b->grouping_type, 4);
        vprint(rw, "groupingType: %c%c%c%c\n", FCC(b->grouping_type));
        if (b->version >= 1)
            f(rw, b->default_length, 4);
        uint32_t n = b->count;
        f(rw, n, 4);
        // Only roll groups with 2-byte entries are parsed. Other groupings leave their entries
        // unread and passed over by read_box's seek to the box end.
        if (b->grouping_type == MP4_FOURCC('r', 'o', 'l', 'l') && (b->version == 0 || b->default_length == 2)) {
            static const int w2[] = {2};
            rw_table(rw, b, n, w2, 1);
            for (uint32_t i = 0; i < b->count; i++)
                vprint(rw, "[%d] roll: %i\n", (int)i, (int16_t)b->table[i]);
        }
        break;
    }
    case MP4_FOURCC('s', 'b', 'g', 'p'): {
        full(rw, b);
        f(rw, b->grouping_type, 4);
        // In version 1 a 4-byte field after the grouping type is written as 0, or read and
        // discarded.
        if (b->version == 1)
            fconst(rw, 32, 0);
        uint32_t n = b->count;
        f(rw, n, 4);
        rw_table(rw, b, n, w4, 2);
        break;
    }
    case MP4_FOURCC('t', 'r', 'e', 'x'):
        full(rw, b);
        f(rw, b->track_id, 4);
        f(rw, b->default_sdi, 4);
        f(rw, b->default_duration, 4);
        f(rw, b->default_size, 4);
        f(rw, b->default_flags, 4);
        break;
    case MP4_FOURCC('m', 'f', 'h', 'd'):
        full(rw, b);
        f(rw, b->sequence_number, 4);
        break;
    case MP4_FOURCC('t', 'f', 'h', 'd'):
        full(rw, b);
        f(rw, b->track_id, 4);
        // Each tfhd flag bit turns on one optional field. 0x01 brings an 8-byte base data offset,
        // the others 4-byte values.
        if (b->flags & 0x01)
            f(rw, b->base_data_offset, 8);
        if (b->flags & 0x02)
            f(rw, b->default_sdi, 4);
        if (b->flags & 0x08)
            f(rw, b->default_duration, 4);
        if (b->flags & 0x10)
            f(rw, b->default_size, 4);
        if (b->flags & 0x20)
            f(rw, b->default_flags, 4);
        break;
    case MP4_FOURCC('t', 'r', 'u', 'n'): {
        full(rw, b);
        uint32_t n = b->count;
        f(rw, n, 4);
        if (b->flags & 0x01)
            f(rw, b->data_offset, 4);
        if (b->flags & 0x04)
            f(rw, b->first_sample_flags, 4);
        if (rw.writing)
            break;   // fragments are only read
        // per-sample fields present, held as {duration, size, flags, cto}
        int per = 0;
        // Flags 0x100, 0x200, 0x400 and 0x800 each add one 4-byte per-sample field. Example: 0x300
        // gives 8 bytes per sample.
        for (int bit = 0; bit < 4; bit++)
            if (b->flags & (0x100u << bit))
                per += 4;
        b->sample_count = n;
        b->fields = 4;
        b->count = 0;
        if (per == 0)
            break;   // every sample takes the defaults: nothing to hold
        // The sample count is believed only if every sample's fields fit in the box. This is
        // checked before any allocation.
        if (rw.fail || (uint64_t)n * per > rw.end - rw.m->pos) {
            rw.fail = true;
            break;
        }
        if (box_table_resize(b, n) < 0) {
            mp4_error(rw.m, MP4_ERR_NOMEM);
            rw.fail = true;
            break;
        }
        // Rows are zeroed first, so the columns for absent fields read as 0. Each present field
        // lands in its fixed column.
        if (n)
            memset(b->table, 0, sizeof(uint64_t) * 4 * n);
        for (uint32_t i = 0; i < n && !rw.fail; i++)
            for (int bit = 0; bit < 4; bit++)
                if (b->flags & (0x100u << bit))
                    rw_uint(rw, b->table[(size_t)i * 4 + bit], 4);
        break;
    }
    default:
        // Sample entries are recognised by sitting under stsd. Visual ones are also recognised by
        // type or by a video handler.
        if (is_visual_entry(t) || box_handler_type(b) == MP4_FOURCC('v', 'i', 'd', 'e')) {
            if (b->parent && b->parent->type == MP4_FOURCC('s', 't', 's', 'd'))
                rw_visual_entry(rw, b);
        } else if (b->parent && b->parent->type == MP4_FOURCC('s', 't', 's', 'd')) {
            uint32_t h = box_handler_type(b);
            if (h == MP4_FOURCC('s', 'o', 'u', 'n')) {
                rw_audio_entry(rw, b);
            } else if (h == MP4_FOURCC('h', 'i', 'n', 't') || h == MP4_FOURCC('s', 'u', 'b', 'p') ||
                       h == MP4_FOURCC('m', 'e', 't', 'a')) {
                fskip(rw, 6);
                f(rw, b->data_reference_index, 2);
            } else {
                log_printf("%s: handler type not set\n", "rwBox");
                // With no usable handler, the reader skips the rest of the payload and no children
                // are read.
                fskip(rw, rw.writing ? 0 : rw.end - rw.m->pos);
                return;
            }
        } else if (!rw.writing && !container(t)) {
            // The payload of a box with no known layout is not parsed: read_box seeks past it to
            // the declared end.
            return;   // unknown or uninteresting box: skipped by the caller
        }
        break;
    }
}

bool has_children(const mp4_box *b)
{
    uint32_t t = b->type;
    // dref and stsd carry version, flags and a count, and their children follow. Sample entries
    // below stsd also carry children.
    if (container(t) || t == MP4_FOURCC('d', 'r', 'e', 'f') || t == MP4_FOURCC('s', 't', 's', 'd'))
        return true;
    if (b->parent && b->parent->type == MP4_FOURCC('s', 't', 's', 'd'))
        return true;   // sample entries carry avcC, esds, btrt, pasp
    return false;
}

bool type_is_text(uint32_t type)
{
    // Every byte must be printable ASCII, 0x20 to 0x7E. Example: 'avc1' passes, while 0x00000001
    // fails.
    for (int shift = 0; shift < 32; shift += 8)
        if ((uint8_t)(type >> shift) < 0x20 || (uint8_t)(type >> shift) > 0x7e)
            return false;
    return true;
}

// Parses one box at the current position within rw.end, links it to parent, and reads its children
// recursively. On most failures before a node exists, the position goes back to the box start and
// null is returned, so a buffered stream can be read again once more data arrives.
mp4_box *read_box(RW &rw, mp4_box *parent)
{
    mp4_muxer *m = rw.m;
    uint64_t start = m->pos;
    uint8_t hdr[16];
    uint64_t outer_end = rw.end;
    if (start + 8 > outer_end || read_n(m, hdr, 8) < 0) {
        if (m->mode & MP4_MODE_VERBOSE)
            log_printf("%s: seeking back to %llu\n", "rwBox", (unsigned long long)start);
        muxer_seek(m, start);
        return nullptr;
    }
    uint64_t size = rd_be(hdr, 4);
    uint32_t type = (uint32_t)rd_be(hdr + 4, 4);
    uint8_t header = 8;
    // Only top-level boxes in buffer mode get this check, since a buffer is where stray bytes can
    // arrive.
    if (!parent && m->buf && !type_is_text(type)) {
        // A received stream's boxes are named in letters: anything else is not a box.
        log_printf("%s: corrupt input type:=%02x%02x%02x%02x\n", "rwBox", hdr[4], hdr[5], hdr[6], hdr[7]);
        mp4_error(m, MP4_ERR_BAD_INPUT);
        muxer_seek(m, start);
        return nullptr;
    }
    // A size field of 1 means a 64-bit size follows, making the header 16 bytes.
    if (size == 1) {
        if (read_n(m, hdr + 8, 8) < 0) {
            muxer_seek(m, start);
            return nullptr;
        }
        size = rd_be(hdr + 8, 8);
        header = 16;
    } else if (size == 0) {
        // The last box runs to the end of what holds it: its parent, the file, or a stream's
        // data once the sender has closed.
        uint64_t to = outer_end;
        if (!parent && m->buf) {
            if (!m->buf_last) {
                muxer_seek(m, start);   // read once the stream has ended
                return nullptr;
            }
            to = m->buf_attach_pos + m->buf_size;
        }
        // UINT64_MAX is the reader's "no end known" value, set by rwBox for input it cannot
        // measure.
        if (to == UINT64_MAX || to < start + header) {
            log_printf("%s: corrupt input type:=%c%c%c%c size=0 with no end known\n", "rwBox", FCC(type));
            mp4_error(m, MP4_ERR_BAD_INPUT);
            muxer_seek(m, start);
            return nullptr;
        }
        size = to - start;
    }
    if (size < header) {
        log_printf("%s: corrupt input type:=%c%c%c%c size=%llu\n", "rwBox", FCC(type), (unsigned long long)size);
        mp4_error(m, MP4_ERR_BAD_INPUT);
        muxer_seek(m, start);
        return nullptr;
    }
    // A child past its parent is bad whatever follows in the buffer.
    if (parent && size > outer_end - start) {
        log_printf("%s: corrupt input type:=%c%c%c%c size=%llu\n", "rwBox", FCC(type), (unsigned long long)size);
        mp4_error(m, MP4_ERR_BAD_INPUT);
        return nullptr;
    }
    // A box that runs past what the buffer holds is left for a later call. No error is recorded,
    // only the position is restored.
    if (m->buf && size > m->buf_attach_pos + m->buf_size - start) {
        muxer_seek(m, start);   // read again once the rest has arrived
        return nullptr;
    }
    // The node starts as its header and grows to the full record of its type (extendBox).
    const size_t head = offsetof(mp4_box, version);
    // The node is made in two steps through mp4_box_realloc: first the part before version, then
    // grown to the full record. Each part is zeroed separately.
    mp4_box *b = (mp4_box *)mp4_box_realloc(nullptr, head);
    if (!b) {
        log_printf("%s: failed to allocate memory for box %c%c%c%c\n", "rwBox", FCC(type));
        mp4_error(m, MP4_ERR_NOMEM);
        muxer_seek(m, start + size);
        return nullptr;
    }
    memset((void *)b, 0, head);
    mp4_box *grown = (mp4_box *)mp4_box_realloc(b, sizeof(mp4_box));
    if (!grown) {
        log_printf("%s: failed to realloc size=%zd\n", "extendBox", sizeof(mp4_box));
        free(b);
        mp4_error(m, MP4_ERR_NOMEM);
        muxer_seek(m, start + size);
        return nullptr;
    }
    b = grown;
    memset((char *)b + head, 0, sizeof(mp4_box) - head);
    b->type = type;
    b->size = size;
    b->header_size = header;
    b->payload_pos = start + header;
    b->node_flags = BOX_HEAP | BOX_OWNS;
    if (parent) {
        // link without touching the parent's size: it is already known from the input
        b->parent = parent;
        mp4_box **link = &parent->child;
        while (*link)
            link = &(*link)->next;
        *link = b;
    }
    vprint(rw, "%c%c%c%c  size: %llu\n", FCC(type), (unsigned long long)size);
    uint64_t end = start + size;
    // Fields and children are parsed only up to what the enclosing range holds.
    if (end > outer_end)
        end = outer_end;   // never parse past what the input really holds
    rw.end = end;
    if (type != T_MDAT) {
        // A meta box gets only its version and flags read here.
        if (type == MP4_FOURCC('m', 'e', 't', 'a'))
            full(rw, b);
        else
            rw_fields(rw, b);
        if (!rw.fail && has_children(b)) {
            indent_level++;
            m->depth++;
            // Children are read while at least 8 bytes, one header, remain, and until any fail or
            // muxer error.
            while (!rw.fail && !m->error && m->pos + 8 <= end) {
                if (m->depth >= MP4_MAX_DEPTH) {
                    log_printf("%s: recursion limit reached\n", "rwBox");
                    mp4_error(m, MP4_ERR_RECURSION);
                    break;
                }
                uint64_t child_start = m->pos;
                rw.end = end;
                mp4_box *c = read_box(rw, b);
                if (!c)
                    break;
                // A child that did not end exactly where its size says stops the loop, so a
                // misread cannot cascade into its siblings.
                if (c->size < 8 || m->pos != child_start + c->size)
                    break;
            }
            m->depth--;
            indent_level--;
        }
    }
    end = start + size;
    rw.end = outer_end;
    // A failure inside the box becomes a muxer error and fail is cleared, so the caller can still
    // move on to the next box.
    if (rw.fail) {
        log_printf("%s: corrupt input type:=%c%c%c%c size=%llu\n", "rwBox", FCC(type), (unsigned long long)size);
        mp4_error(m, MP4_ERR_BAD_INPUT);
        rw.fail = false;
    }
    // The position moves to the declared end whatever the fields consumed, passing over unparsed
    // bytes and unread children.
    muxer_seek(m, end);
    b->node_flags &= (uint8_t)~BOX_READ_TARGET;
    return b;
}

// Writes a header, the fields, then each child in list order. Resizable boxes get a size
// recomputed by checkBoxSize, and fixed ones keep their declared size. Afterwards the bytes really
// produced are compared with that size and the header is patched or the box padded.
void write_box(RW &rw, mp4_box *b)
{
    mp4_muxer *m = rw.m;
    if (m->depth >= MP4_MAX_DEPTH) {
        log_printf("%s: recursion limit reached\n", "rwBox");
        mp4_error(m, MP4_ERR_RECURSION);
        return;
    }
    uint64_t start = cur(rw);
    uint64_t declared = b->size;
    bool fixed = !(b->node_flags & BOX_RESIZABLE);
    uint64_t size = fixed ? declared : checkBoxSize(b);
    b->size = size;
    b->header_size = size > 0xFFFFFFFFull ? 16 : 8;
    // A size field of 1 marks the 64-bit size that follows.
    uint64_t v = b->header_size == 16 ? 1 : size;
    rw_uint(rw, v, 4);
    v = b->type;
    rw_uint(rw, v, 4);
    if (b->header_size == 16)
        rw_uint(rw, size, 8);
    // payload_pos counts staged bytes, so updateBoxSize can later find this header in the output.
    b->payload_pos = cur(rw);
    vprint(rw, "%c%c%c%c  size: %llu\n", FCC(b->type), (unsigned long long)size);
    // Only the header is written for mdat. Its payload arrives separately.
    if (b->type == T_MDAT)
        return;   // payload follows sample by sample
    if (b->type == T_FREE || b->type == T_WIDE || b->type == MP4_FOURCC('s', 'k', 'i', 'p')) {
        // Padding boxes fill their declared size with a gap, which is a seek when sparse gaps are
        // on.
        if (size > b->header_size)
            put_gap(rw, size - b->header_size);
        return;
    }
    if (b->type == MP4_FOURCC('m', 'e', 't', 'a'))
        full(rw, b);
    else
        rw_fields(rw, b);
    indent_level++;
    m->depth++;
    for (mp4_box *c = b->child; c; c = c->next)
        write_box(rw, c);
    m->depth--;
    indent_level--;
    uint64_t actual = cur(rw) - start;
    if (actual != size) {
        if (!fixed) {
            // updateBoxSize seeks on the muxer directly, so staged bytes must reach the output
            // first, or the patch would land ahead of them.
            flush(rw);
            b->size = actual;
            if (m->mode & MP4_MODE_VERBOSE)
                log_printf("(actual %c%c%c%c box size %llu)\n", FCC(b->type), (unsigned long long)actual);
            updateBoxSize(m, b);
        } else if (actual < size && size - actual >= 8) {
            uint64_t gap = size - actual;
            uint64_t hv = gap;
            rw_uint(rw, hv, 4);
            hv = (m->mode & MP4_MODE_QT) ? T_WIDE : T_FREE;
            rw_uint(rw, hv, 4);
            put_gap(rw, gap - 8);
        }
    }
}

} // namespace

mp4_box *rwBox(mp4_muxer *m, mp4_box *node)
{
    if (!m)
        return nullptr;
    // The pass state holds a 16 KiB stage, so it is allocated on the heap.
    RW *rw = (RW *)malloc(sizeof(RW));
    if (!rw) {
        mp4_error(m, MP4_ERR_NOMEM);
        return nullptr;
    }
    rw->m = m;
    // The direction follows the muxer's mode: a reader parses, anything else writes.
    rw->writing = !mp4_is_reader(m);
    rw->fail = false;
    rw->staged = 0;
    mp4_box *result = nullptr;
    if (rw->writing) {
        if (!node) {
            log_printf("%s: attempting to write NULL box\n", "rwBox");
            mp4_error(m, MP4_ERR_NULL_BOX);
        } else {
            write_box(*rw, node);
            // Whatever is still staged after the whole tree is written goes out here.
            flush(*rw);
            result = node;
        }
    } else if (m->depth >= MP4_MAX_DEPTH) {
        log_printf("%s: recursion limit reached\n", "rwBox");
        mp4_error(m, MP4_ERR_RECURSION);
    } else {
        // Reads start with no end. For a file, the end becomes the file's size, while a
        // non-regular descriptor keeps no end.
        rw->end = UINT64_MAX;
        if (!m->buf) {
            // a file's boxes are believed only as far as the file reaches
            struct stat st;
            if (m->fd >= 0) {
                if (fstat(m->fd, &st) == 0 && S_ISREG(st.st_mode))
                    rw->end = (uint64_t)st.st_size;
            } else if (m->file) {
                off_t here = ftello(m->file);
                if (here >= 0 && fseeko(m->file, 0, SEEK_END) == 0) {
                    off_t size = ftello(m->file);
                    if (size >= 0)
                        rw->end = (uint64_t)size;
                    // The stdio position is restored so reading starts where the caller left it.
                    // m->pos is never changed by this measurement.
                    fseeko(m->file, here, SEEK_SET);
                }
            }
        }
        result = read_box(*rw, nullptr);
        if (result && node) {
            // A box read under a given node is appended through box_append_child, so its size is
            // added to that node and every ancestor.
            box_append_child(node, result);
        }
    }
    free(rw);
    return result;
}
