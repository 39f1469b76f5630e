// A request's way through the web server: the URL table, the records of a GET and a POST, and
// the one access handler that dispatches by the table (settings read and written by name). The
// server's life is in web/server.*, the answers' helpers in web/response.*, the settings forms in
// web/forms.*, the log and status rows in web/status.*.
#pragma once
#include <cstddef>
#include <cstdint>
#include <microhttpd.h>

#include "core/log.h"
#include "web/response.h"
#include "web/server.h"

struct UrlEntry;
struct PostContext;

// Results of GET handlers: MHD_YES / MHD_NO when they answered, or this when they gave no
// response and the request falls through to the next way of answering it.
enum { HTTP_NO_RESPONSE = -1 };

struct HttpRequest {
    MHD_Connection *connection;
    const char *url;
    char *user;                 // owned; null = guest
    int level;
    const UrlEntry *entry;
    const char *prefix;         // form key prefix
    const char *redirect;       // after a template refused access
    int page, detailed, fast;   // file-list options
};

typedef int (*GetHandler)(HttpRequest *req);
// Called once with null data when the POST begins (set-up), then once per key value when the
// row is named by a key of a settings form.
typedef int (*PostHandler)(PostContext *ctx, const char *data, size_t size);
typedef int (*ChunkHandler)(PostContext *ctx, const char *data, size_t size);
typedef void (*CloseHandler)(PostContext *ctx);

struct UrlEntry {
    const char *name;           // without the leading "/"; "" is the root
    const char *arg;
    GetHandler get_handler;
    PostHandler post_handler;
    int post_level;             // level a POST to this row needs (0: each key checks its own)
};

struct PostContext {
    MHD_Connection *connection;
    char *user;                 // owned; null = guest
    int level;
    LogOrigin origin;           // the sender: later calls of the same request log as it
    const UrlEntry *entry;
    char *redirect;             // owned
    ChunkHandler chunk;
    CloseHandler close;
    MHD_PostProcessor *pp;
    size_t upload_bytes;
    void *upload;
    int denied;
    int unnamed_parts;          // multipart parts without a name, logged once
    int aborted;                // the client went away before the body ended
    int new_user_slot;          // user creation: slot + 1, -1 none free, 0 not chosen yet
    unsigned refusal;           // an upload refused: this status and text instead of the usual answer
    const char *refusal_text;
    int answer_early;           // the body will be refused: answered before it is read
    int deferred;               // the close handler parked the connection: answered once resumed
    struct NewUser *new_user;   // user creation: the keys, kept until the form ends
    int stopped;                // a refused key: the rest of the form is not acted on
    char refused[96];           // why the form was refused, for the answer; empty: it was not
};

extern const UrlEntry url_table[];
extern const int url_table_size;
const UrlEntry *url_lookup(const char *name);

// Set by a "_no_save" row or a save_params key: the post applies but does not store.
extern int httpd_no_save;

MHD_Result answer_to_connection(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                const char *version, const char *upload_data, size_t *upload_data_size,
                                void **con_cls);

// The library is done with a request whose POST context is still held.
void httpd_post_release(PostContext *ctx);

// For the upload rows kept in their own file: a form key by key, and the end of a post.
int httpd_post_form(PostContext *ctx, const char *data, size_t size);
extern void (*const httpd_post_done)(PostContext *ctx);   // the ordinary end, to compare against
// True for the rows whose POST is the plain settings form: a page's form posting there gives its
// fields the row's key prefix.
bool url_is_settings_form(const UrlEntry *row);
