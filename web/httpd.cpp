/*
 * Routes each request from the HTTP library through one table of named rows. A GET tries the row's
 * handler, then a setting read by name, then a file, then a not-found answer. A POST comes in
 * three kinds of call: the first, with a null per-request pointer, checks the sender and allocates
 * a PostContext; calls with body bytes pass them to the context's chunk handler; the call with no
 * bytes runs answer_post_final, which closes the handler and chooses the answer.
 * httpd_post_release ends a post whose final call never came and frees its context.
 */
#include "web/httpd.h"

#include "core/log.h"
#include "core/param.h"
#include "core/param_commit.h"
#include "core/util.h"
#include "web/auth.h"
#include "web/files.h"
#include "web/forms.h"
#include "web/guard.h"
#include "web/hls.h"
#include "web/live.h"
#include "web/pages.h"
#include "web/status.h"
#include "web/upload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int httpd_no_save;

// Each shorthand fills name, arg, GET handler and POST handler, and sets post_level to 0; rows
// that need a level are written out in full.
#define GENERATOR(n) {n, nullptr, generator_page, nullptr, 0}
#define FORM(n, prefix) {n, prefix, get_controls_redirect_func, post_processor_func, 0}
#define KEY(n, h) {n, nullptr, nullptr, h, 0}
#define STREAM(n, sel) {n, sel, get_stream_func, nullptr, 0}
#define HLS(n) {n, nullptr, hls_get_func, nullptr, 0}
#define FILES(n, h) {n, nullptr, h, nullptr, 0}
#define JPEG(n) {n, nullptr, jpeg_stream_handler, nullptr, 0}

// url_lookup scans this table in order and returns the first exact match, so a second row with the
// same name would never be reached. A STREAM selector packs the stream id in its high byte and the
// mode in its low byte, as get_stream_func splits it: "0x102" gives id 1 and mode 2.
const UrlEntry url_table[] = {
    {"", "/index.htm", get_redirect_arg, nullptr, 0},
    GENERATOR("capture_input_options"), GENERATOR("display_output_options"), GENERATOR("resolutionA_options"),
    GENERATOR("resolutionB_options"), GENERATOR("frame_rate_options"), GENERATOR("permission_options"),
    GENERATOR("users_table"), GENERATOR("nav_bar"), GENERATOR("username"), GENERATOR("referer"),
    FILES("filelist", files_list_func), FILES("download", files_download_func), FILES("filelist_int", files_list_func),
    FILES("filelist_ext", files_list_func), FILES("filelist_mmc", files_list_func),
    // Deleting recordings needs the level that changes the recording settings.
    {"delete_files_int", "int", get_controls_redirect_func, post_delete_files_func, WEB_LEVEL_STREAM_CONFIG},
    {"delete_files_ext", "ext", get_controls_redirect_func, post_delete_files_func, WEB_LEVEL_STREAM_CONFIG},
    {"delete_files_mmc", "mmc", get_controls_redirect_func, post_delete_files_func, WEB_LEVEL_STREAM_CONFIG},
    {"log.txt", nullptr, get_access_log, nullptr, 0},
    {"debuglog.txt", nullptr, get_debug_log, nullptr, 0},
    {"dmesg.txt", nullptr, get_dmesg, nullptr, 0},
    // The mixer needs the level that changes the audio settings.
    {"mixer_settings", nullptr, get_mixer_page, post_mixer_func, WEB_LEVEL_STREAM_CONFIG},
    GENERATOR("audio_input_options"), GENERATOR("rtsp_streams"), GENERATOR("stream_mode_options"),
    {"login.htm", nullptr, get_login_func, nullptr, 0},
    {"logout.htm", nullptr, get_logout_func, nullptr, 0},
    {"unauthorized.htm", pages_unauthorized_text, render_page, nullptr, 0},
    // Loading the defaults needs a user at exactly Admin, not Demo.
    {"load_default_params", nullptr, get_load_default_params, post_load_default_params, WEB_LEVEL_ADMIN},
    {"debug.htm", nullptr, get_debug_page, nullptr, 0}, {"config.txt", nullptr, get_config_txt, nullptr, 0},
    {"view_streama.htm", nullptr, get_view_stream, nullptr, 0},
    {"view_streamb.htm", nullptr, get_view_stream, nullptr, 0},
    {"controls", nullptr, nullptr, post_processor_func, 0},
    {"auth_controls", nullptr, nullptr, post_processor_func, 0},
    FORM("streamA_controls", "Video[0]."), FORM("streamB_controls", "Video[1]."),
    {"streamA_controls_no_save", "Video[0].", get_controls_redirect_func, post_no_save_func, 0},
    {"streamB_controls_no_save", "Video[1].", get_controls_redirect_func, post_no_save_func, 0},
    FORM("capture_controls", "Capture."), FORM("display_controls", "Display."),
    {"display_controls_no_save", "Display.", get_controls_redirect_func, post_no_save_func, 0},
    FORM("udpA_controls", "UDP[0]."), FORM("udpB_controls", "UDP[1]."),
    KEY("Video[0].x", post_ignore_key), KEY("Video[0].y", post_ignore_key),
    KEY("Video[0].save_params", post_save_params_key),
    KEY("Video[1].x", post_ignore_key), KEY("Video[1].y", post_ignore_key),
    KEY("Video[1].save_params", post_save_params_key),
    KEY("Capture.x", post_ignore_key), KEY("Capture.y", post_ignore_key),
    KEY("Capture.save_params", post_save_params_key),
    KEY("Display.x", post_ignore_key), KEY("Display.y", post_ignore_key),
    KEY("Display.save_params", post_save_params_key),
    KEY("UDP[0].x", post_ignore_key), KEY("UDP[0].y", post_ignore_key),
    KEY("UDP[0].save_params", post_save_params_key),
    KEY("UDP[1].x", post_ignore_key), KEY("UDP[1].y", post_ignore_key),
    KEY("UDP[1].save_params", post_save_params_key),
    KEY("redirect", post_redirect_key),
    {"create_user_name", nullptr, nullptr, post_create_user_name, WEB_LEVEL_ADMIN},
    {"create_user_perm", nullptr, nullptr, post_create_user_perm, WEB_LEVEL_ADMIN},
    {"create_user_pass", nullptr, nullptr, post_create_user_pass, WEB_LEVEL_ADMIN},
    // Below Admin the body is read and dropped and the answer is the usual one.
    {"firmware", nullptr, nullptr, post_firmware_func, 0},
    {"customzip", nullptr, nullptr, post_customzip_func, 0},
    // Clearing the log needs the level that creates users, whose records it removes.
    {"clear_log", nullptr, nullptr, post_clear_log_func, WEB_LEVEL_ADMIN},
    {"admin_update_status.htm", "admin_update.htm", get_update_status, nullptr, 0},
    JPEG("streamA.jpg"), JPEG("streamA.mjpg"), JPEG("streamB.jpg"), JPEG("streamB.mjpg"),
    STREAM("streamA.h264", "0x102"), STREAM("streamA_vid.ts", "0x101"), STREAM("streamA.ts", "0x100"),
    STREAM("streamA.aac", "0x511"), STREAM("streamB.h264", "0x202"), STREAM("streamB_vid.ts", "0x201"),
    STREAM("streamB.ts", "0x200"), STREAM("streamB.aac", "0x511"), STREAM("streamC.pcm", "0x412"),
    STREAM("streamA.flv", "0x10f"), STREAM("streamB.flv", "0x20f"),
    HLS("streamA.m3u8"),
    HLS("streamA0.ts"), HLS("streamA1.ts"), HLS("streamA2.ts"), HLS("streamA3.ts"), HLS("streamA4.ts"),
    HLS("streamA5.ts"), HLS("streamA6.ts"), HLS("streamA7.ts"), HLS("streamA8.ts"), HLS("streamA9.ts"),
    HLS("streamB.m3u8"),
    HLS("streamB0.ts"), HLS("streamB1.ts"), HLS("streamB2.ts"), HLS("streamB3.ts"), HLS("streamB4.ts"),
    HLS("streamB5.ts"), HLS("streamB6.ts"), HLS("streamB7.ts"), HLS("streamB8.ts"), HLS("streamB9.ts"),
    KEY("save_params", post_save_params_key),
};
const int url_table_size = sizeof url_table / sizeof url_table[0];
// Pins the row count, so adding or removing a row also means changing this number.
static_assert(sizeof url_table / sizeof url_table[0] == 109);

int httpd_post_form(PostContext *ctx, const char *data, size_t size)
{
    return post_processor_func(ctx, data, size);
}

void (*const httpd_post_done)(PostContext *ctx) = post_processor_done;

// Save-less rows take their keys with the prefix too, but a page's fields inside their forms
// are left as written.
bool url_is_settings_form(const UrlEntry *row)
{
    // A null row gives false. The "_no_save" rows use post_no_save_func and so are not counted
    // here, although answer_post_first treats them as settings posts.
    return row && row->post_handler == post_processor_func;
}

const UrlEntry *url_lookup(const char *name)
{
    // The empty name matches the root, because callers strip exactly one leading slash first.
    for (int i = 0; i < url_table_size; i++)
        if (strcmp(url_table[i].name, name) == 0)
            return &url_table[i];
    return nullptr;
}

// --- the access handler -----------------------------------------------------------------------

namespace {

// Rows whose answer holds its connection while a stream plays (or until its next unit comes).
bool is_stream_row(const UrlEntry *entry)
{
    // These rows are the ones answer_get admits through guard_stream_admit before their handler
    // runs.
    return entry->get_handler == get_stream_func || entry->get_handler == jpeg_stream_handler ||
           entry->get_handler == hls_get_func;
}

MHD_Result answer_get(MHD_Connection *connection, const char *url)
{
    HttpRequest req = {};
    req.connection = connection;
    req.url = url;
    int ok = 1;
    // A user with ok other than 1 has failed to authenticate; the name is owned by this call and
    // is freed before the failure answer.
    req.user = auth_get_user(connection, &ok);
    if (req.user && ok != 1) {
        free(req.user);
        return queue_auth_fail(connection, ok);
    }
    // A guest is served only from a trusted host; a known user skips this check.
    if (!req.user && !guard_host_trusted(connection))
        return guard_answer_foreign_host(connection, "GET", url);
    req.level = param_access_user_level(req.user);
    // "/" becomes "", which selects the root row that redirects to "/index.htm".
    const char *path = url[0] == '/' ? url + 1 : url;
    int ret = HTTP_NO_RESPONSE;
    req.entry = url_lookup(path);
    if (req.entry && is_stream_row(req.entry) && !guard_stream_admit(connection)) {
        static const char body[] = "Every connection for streams is in use; try again later\n";
        // The length leaves out the string's terminating zero.
        ret = http_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain", body, sizeof body - 1);
    } else if (req.entry && req.entry->get_handler) {
        req.prefix = req.entry->arg;
        ret = req.entry->get_handler(&req);
    }
    // A setting read by name: 0 means the level is too low; a negative result means no such
    // readable setting and falls through to files; a positive one answers with the value. At most
    // 80 bytes are sent, and a negative n also falls through.
    if (ret == HTTP_NO_RESPONSE) {
        int allowed = param_access_read_allowed(path, req.level);
        if (allowed == 0) {
            ret = queue_auth_fail(connection, 0);
        } else if (allowed > 0) {
            char value[81];
            int n = param_access_get(path, value, sizeof value);
            if (n >= 0)
                ret = http_text(connection, MHD_HTTP_OK, "text/plain", value, std::min(n, 80));
        }
    }
    // Unknown names and unreadable values are pages and files.
    if (ret == HTTP_NO_RESPONSE)
        ret = serve_file(&req);
    if (ret == HTTP_NO_RESPONSE)
        ret = http_not_found(connection, url);
    free(req.user);
    // Handlers return int, so anything other than MHD_YES is logged and turned into MHD_NO.
    if (ret != MHD_YES)
        log_printf("%s: returning %d, should be MHD_YES\n", "answer_to_connection", ret);
    return ret == MHD_YES ? MHD_YES : MHD_NO;
}

void post_context_free(PostContext *ctx)
{
    // The post processor is not destroyed here; httpd_post_release does that before calling this.
    free(ctx->user);
    free(ctx->redirect);
    free(ctx->upload);
    free(ctx->new_user);
    free(ctx);
}

MHD_Result answer_post_final(MHD_Connection *connection, PostContext *ctx);
// A form that was refused with its reason, and a way back.
MHD_Result answer_refused(MHD_Connection *connection, const PostContext *ctx)
{
    // Each escaped buffer is a multiple of its source's size so that escaping has room to grow.
    char back[256], reason[3 * sizeof ctx->refused], back_escaped[6 * sizeof back];
    guard_return_target(connection, nullptr, "/index.htm", back, sizeof back);
    html_escape(ctx->refused, reason, sizeof reason);
    html_escape(back, back_escaped, sizeof back_escaped);
    MHD_Response *r = http_html_response(
        "<html><head><title>Not done</title></head>\n<body><p>%s</p>\n<p><a href=\"%s\">Back</a></p></body></html>\n",
        reason, back_escaped);
    return r ? http_queue(connection, MHD_HTTP_BAD_REQUEST, r) : MHD_NO;
}

MHD_Result answer_post_first(MHD_Connection *connection, const char *url, void **con_cls)
{
    const char *path = url[0] == '/' ? url + 1 : url;
    const UrlEntry *entry = url_lookup(path);
    // The sender is known first, so that what the refusals below log is charged to them.
    int ok = 1;
    char *user = auth_get_user(connection, &ok);
    MHD_Result refused = MHD_NO;
    bool answered = true;
    // guard_update_refused sets refused itself, so this branch is empty.
    if (guard_update_refused(connection, url, &refused)) {
    } else if (!entry) {
        refused = http_not_found(connection, url);
    } else if (!entry->post_handler) {
        log_printf("%s: POST to %s not allowed\n", "answer_to_connection", log_text(url).text);
        refused = http_method_not_allowed(connection);
    } else if (const char *header = guard_cross_site(connection)) {
        refused = guard_answer_cross_site(connection, url, header);
    } else {
        answered = false;
    }
    // A context is allocated only when nothing was refused. When calloc fails, refused is still
    // MHD_NO and the connection is dropped.
    PostContext *ctx = answered ? nullptr : static_cast<PostContext *>(calloc(1, sizeof(PostContext)));
    if (!ctx) {
        free(user);
        return refused;
    }
    ctx->connection = connection;
    ctx->entry = entry;
    ctx->user = user;
    ctx->origin = log_origin();
    if ((ctx->user && ok != 1) || guard_open_device_only(entry, ctx->user)) {
        // Only a user whose credentials failed passes their ok code; a refusal by
        // guard_open_device_only answers with 0.
        int result = ctx->user ? ok : 0;
        post_context_free(ctx);
        return queue_auth_fail(connection, result);
    }
    if (!ctx->user && !guard_host_trusted(connection)) {
        post_context_free(ctx);
        return guard_answer_foreign_host(connection, "POST", url);
    }
    ctx->level = param_access_user_level(ctx->user);
    *con_cls = ctx;
    bool settings = entry->post_handler == post_processor_func || entry->post_handler == post_no_save_func;
    // The settings test includes the "_no_save" rows, unlike url_is_settings_form.
    if (!guard_post_may_change(entry, ctx, settings)) {
        log_printf("Warning: user %s does not have permission to post %s\n", ctx->user ? log_text(ctx->user).text : "guest",
                   entry->name);
        // A denied post is answered at once; any later body bytes are counted but not passed to
        // the chunk handler.
        ctx->denied = 1;
        return answer_post_final(connection, ctx);
    }
    // The setup call, with null data, lets the handler install its chunk and close handlers;
    // MHD_NO from it aborts the request.
    if (entry->post_handler(ctx, nullptr, 0) == MHD_NO)
        return MHD_NO;
    // Answered before the body: the library then reads none of it and closes the connection.
    return ctx->answer_early ? answer_post_final(connection, ctx) : MHD_YES;
}

MHD_Result answer_post_final(MHD_Connection *connection, PostContext *ctx)
{
    // close is cleared before it runs, so a final call repeated after a deferred resume, or
    // httpd_post_release, does not run it a second time.
    CloseHandler close = ctx->close;
    ctx->close = nullptr;
    if (close)
        close(ctx);
    // Work left on another thread: the library calls again once it resumes the connection.
    if (ctx->deferred)
        return MHD_YES;
    free(ctx->user);
    ctx->user = nullptr;
    // A pending network change overrides any redirect with the device's new address, and the
    // shared host is then cleared. If asprintf fails, the redirect stays null and a later branch
    // answers.
    if (network_redirect_host[0]) {
        free(ctx->redirect);
        if (asprintf(&ctx->redirect, "http://%s/admin_network.htm", network_redirect_host) < 0)
            ctx->redirect = nullptr;
        network_redirect_host[0] = 0;
    }
    // Precedence: a denial, then an upload refusal status, then a form refusal reason, then a
    // redirect, then the return target, and finally an empty 200.
    if (ctx->denied)
        return queue_auth_fail(connection, 0);
    if (ctx->refusal)
        return http_text(connection, ctx->refusal, "text/plain", ctx->refusal_text, strlen(ctx->refusal_text));
    if (ctx->refused[0])
        return answer_refused(connection, ctx);
    // The redirect is a checked path or the device's own new address.
    if (ctx->redirect)
        return http_redirect(connection, ctx->redirect);
    char back[512];
    if (guard_return_target(connection, nullptr, nullptr, back, sizeof back))
        return http_redirect(connection, back);
    return http_text(connection, MHD_HTTP_OK, nullptr, "", 0);
}

} // namespace

MHD_Result answer_to_connection(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                const char *version, const char *upload_data, size_t *upload_data_size,
                                void **con_cls)
{
    // HEAD is answered like GET.
    if (strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0)
        return answer_get(connection, url);
    // Methods other than GET, HEAD and POST get the not-found answer.
    if (strcmp(method, MHD_HTTP_METHOD_POST) != 0)
        return http_not_found(connection, url);
    if (*con_cls == nullptr)
        return answer_post_first(connection, url, con_cls);
    PostContext *ctx = static_cast<PostContext *>(*con_cls);
    LogOriginScope origin(ctx->origin);
    // Bytes are counted even for a denied post, and setting the size to 0 tells the library they
    // were consumed.
    if (*upload_data_size != 0) {
        if (ctx->chunk && !ctx->denied)
            ctx->chunk(ctx, upload_data, *upload_data_size);
        ctx->upload_bytes += *upload_data_size;
        *upload_data_size = 0;
        return MHD_YES;
    }
    // A call with no bytes after setup is the final one; it may come again after a deferred
    // connection resumes.
    return answer_post_final(connection, ctx);
}

// The library is done with a request whose POST context is still held: a post whose final call
// never came (the client went away mid-post) is ended as aborted, under its sender's origin.
void httpd_post_release(PostContext *ctx)
{
    // The cleanup logs under the sender's origin, as the earlier calls of the request did.
    LogOriginScope origin(ctx->origin);
    if (ctx->close) {
        // The final call never came: the client went away mid-post.
        ctx->aborted = 1;
        // The ordinary settings end is swapped for its abort variant, so that a cut-off form is
        // not finished as if it were complete.
        if (ctx->close == post_processor_done)
            post_processor_abort(ctx);
        else
            ctx->close(ctx);
    }
    if (ctx->pp)
        MHD_destroy_post_processor(ctx->pp);
    post_context_free(ctx);
}
