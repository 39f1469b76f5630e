/*
 * Builds libmicrohttpd responses for the web server. Each sender creates a response, marks it
 * no-cache, adds a type or other headers, and passes it to http_queue, which queues it and drops
 * the caller's reference. http_html_response formats an HTML body but returns the response
 * unqueued, so the caller must queue it. The file also maps file suffixes to MIME types,
 * HTML-escapes text into a fixed buffer, and appends to a DynBuf that grows in 4096-byte steps.
 */
#include "web/response.h"

#include "core/log.h"
#include "core/util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const not_found_page =
    "<html><head><title>Not found</title></head><body>The requested resource could not be found.</body></html>";

} // namespace

int http_add_header(MHD_Response *r, const char *name, const char *value)
{
    // A failure is only logged and returned as -1, and http_no_cache and http_set_type ignore that
    // result.
    if (MHD_add_response_header(r, name, value) != MHD_YES) {
        log_printf("failed to add header %s = %s\n", name, log_text(value).text);
        return -1;
    }
    return 0;
}

void http_no_cache(MHD_Response *r)
{
    http_add_header(r, "Cache-Control", "no-cache");
}

void http_set_type(MHD_Response *r, const char *type)
{
    http_add_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
}

MHD_Result http_queue(MHD_Connection *c, unsigned status, MHD_Response *r)
{
    MHD_Result ret = MHD_queue_response(c, status, r);
    // Once queued, the library holds its own reference, so this releases only the caller's; r must
    // not be touched after this call.
    MHD_destroy_response(r);
    return ret;
}

MHD_Result http_redirect(MHD_Connection *c, const char *location)
{
    // An empty persistent buffer gives a body with nothing to copy or free.
    MHD_Response *r = MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    http_no_cache(r);
    http_add_header(r, "Location", location);
    return http_queue(c, MHD_HTTP_SEE_OTHER, r);
}

MHD_Result http_text(MHD_Connection *c, unsigned status, const char *type, const char *body, size_t length)
{
    // MUST_COPY lets body be a temporary buffer that the caller may release as soon as this
    // returns.
    MHD_Response *r = MHD_create_response_from_buffer(length, (void *)body, MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    http_no_cache(r);
    if (type)
        http_set_type(r, type);
    return http_queue(c, status, r);
}

MHD_Response *http_html_response(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *body = nullptr;
    int n = vasprintf(&body, fmt, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    // MUST_FREE hands body to the library, which frees it with the response; n excludes the
    // terminator. If creation fails, ownership stays here, hence the free below.
    MHD_Response *r = MHD_create_response_from_buffer(n, body, MHD_RESPMEM_MUST_FREE);
    if (!r) {
        free(body);
        return nullptr;
    }
    http_no_cache(r);
    http_set_type(r, "text/html");
    return r;
}

MHD_Result http_not_found(MHD_Connection *c, const char *url)
{
    log_printf("resource %s not found\n", log_text(url).text);
    MHD_Response *r = MHD_create_response_from_buffer(strlen(not_found_page), (void *)not_found_page,
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    http_no_cache(r);
    http_set_type(r, "text/html");
    return http_queue(c, MHD_HTTP_NOT_FOUND, r);
}

MHD_Result http_method_not_allowed(MHD_Connection *c)
{
    MHD_Response *r = MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    http_no_cache(r);
    http_add_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return http_queue(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
}

const char *get_mime_type(const char *filename)
{
    static const struct {
        const char *ending, *type;
    } types[] = {
        {".css", "text/css"},        {".gif", "image/gif"},
        {".js", "text/javascript"},  {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},     {".jpg", "image/jpeg"},
        {".png", "image/png"},       {".tif", "image/tiff"},
        {".tiff", "image/tiff"},     {".m3u", "application/x-mpegURL"},
        {".m3u8", "application/x-mpegURL"}, {".swf", "application/x-shockwave-flash"},
        {".mp4", "video/mp4"},       {".ts", "video/MP2T"},
    };
    // Matching is case-insensitive and the first suffix that matches wins; an unknown suffix
    // yields nullptr, which callers must handle.
    for (const auto &t : types)
        if (has_suffix_ci(filename, t.ending))
            return t.type;
    log_printf("%s: unhandled MIME Type: %s\n", "get_mime_type", log_text(filename).text);
    return nullptr;
}

size_t html_escape(const char *in, char *out, size_t size)
{
    size_t n = 0;
    // A zero size leaves no room even for the terminator, so out is not written.
    if (size == 0)
        return 0;
    for (; in && *in; in++) {
        const char *rep = nullptr;
        switch (*in) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        case '\'': rep = "&#39;"; break;
        }
        size_t len = rep ? strlen(rep) : 1;
        // The >= keeps one byte for the terminator, and an entity that does not fit is dropped
        // whole. With size 5, "a&" writes 'a' (n=1), then 1+5>=5 stops, giving "a" and 1.
        if (n + len >= size)
            break;
        if (rep)
            memcpy(out + n, rep, len);
        else
            out[n] = *in;
        n += len;
    }
    out[n] = 0;
    return n;
}

int dynbuf_append(DynBuf *b, const char *text, size_t length)
{
    if (b->length + length + 1 > b->capacity) {
        // Rounds up to a multiple of 4096, e.g. 4000+200+1=4201 becomes 8192.
        size_t want = (b->length + length + 1 + 4095) & ~(size_t)4095;
        char *p = static_cast<char *>(realloc(b->data, want));
        if (!p) {
            log_printf("dynamic buffer failed to reallocate %d bytes\n", (int)want);
            if (b->capacity == 0)
                return -1;
            // When realloc fails on an existing buffer, the text is cut to the space left and 0 is
            // still returned.
            length = b->capacity - b->length - 1;
        } else {
            b->data = p;
            b->capacity = want;
            b->owned = 1;
        }
    }
    memcpy(b->data + b->length, text, length);
    b->length += length;
    b->data[b->length] = 0;
    return 0;
}

int dynbuf_printf(DynBuf *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // The formatted text is freed whatever the append returns.
    int r = dynbuf_append(b, text, (size_t)n);
    free(text);
    return r;
}

void dynbuf_free(DynBuf *b)
{
    // Only owned storage is freed; the reset below leaves an empty buffer ready for reuse.
    if (b->owned)
        free(b->data);
    *b = {};
}
