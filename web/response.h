// Answers as every page builds them: headers, redirects, short texts, content types by file
// name, HTML escaping, and growable response text.
#pragma once
#include <cstddef>
#include <microhttpd.h>

struct HttpRequest;

int http_add_header(MHD_Response *r, const char *name, const char *value);
void http_no_cache(MHD_Response *r);
void http_set_type(MHD_Response *r, const char *type);
MHD_Result http_queue(MHD_Connection *c, unsigned status, MHD_Response *r);
MHD_Result http_redirect(MHD_Connection *c, const char *location);
MHD_Result http_text(MHD_Connection *c, unsigned status, const char *type, const char *body, size_t length);
// A small HTML page from a format, not cached; null when it cannot be made.
MHD_Response *http_html_response(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The line for a request without a user comes at a bounded rate: anyone can ask for unknown URLs.
MHD_Result http_not_found(MHD_Connection *c, const char *url);
MHD_Result http_method_not_allowed(MHD_Connection *c);
const char *get_mime_type(const char *filename);
// Escapes &, <, >, " and ' for text put inside an HTML attribute or element.
size_t html_escape(const char *in, char *out, size_t size);

// Growable response text; grows in steps of 4096 bytes.
struct DynBuf {
    char *data;
    size_t capacity;
    size_t length;
    HttpRequest *req;
    const char *prefix;
    const char *content_type;   // null = "text/html"
    int owned;
};
int dynbuf_append(DynBuf *b, const char *text, size_t length);
int dynbuf_printf(DynBuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dynbuf_free(DynBuf *b);
