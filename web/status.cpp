#include "web/status.h"

#include "audio/mixer.h"
#include "core/log.h"
#include "core/param.h"
#include "core/param_commit.h"
#include "core/util.h"
#include "platform/platform.h"
#include "services/firmware.h"
#include "web/accesslog.h"
#include "web/guard.h"
#include "web/httpd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int get_redirect_arg(HttpRequest *req)
{
    return http_redirect(req->connection, req->entry->arg);
}

int get_controls_redirect_func(HttpRequest *req)
{
    static const struct {
        const char *ending, *target;
    } targets[] = {
        {"streamA_controls", "setup_streama.htm"}, {"streamB_controls", "setup_streamb.htm"},
        {"capture_controls", "setup_video.htm"},   {"display_controls", "setup_output.htm"},
        {"udpA_controls", "control_streama.htm"},  {"udpB_controls", "control_streamb.htm"},
        {"delete_files_int", "download.htm"},      {"delete_files_ext", "download.htm"},
        {"delete_files_mmc", "download.htm"},
    };
    log_printf("%s: url=%s\n", "get_controls_redirect_func", log_text(req->url).text);
    for (const auto &t : targets)
        if (has_suffix_ci(req->url, t.ending))
            return http_redirect(req->connection, t.target);
    log_printf("%s: unknown redirect for %s\n", "get_controls_redirect_func", log_text(req->url).text);
    return HTTP_NO_RESPONSE;
}

namespace {

// Answers 200 with `text` of malloc's, which the answer takes over (null: an empty answer), not cached.
int answer_taken(HttpRequest *req, char *text, size_t n, const char *type)
{
    MHD_Response *r = MHD_create_response_from_buffer(n, text ? text : (void *)"", text ? MHD_RESPMEM_MUST_FREE
                                                                                       : MHD_RESPMEM_PERSISTENT);
    if (!r) {
        free(text);
        return MHD_NO;
    }
    http_no_cache(r);
    http_set_type(r, type);
    return http_queue(req->connection, MHD_HTTP_OK, r);
}

} // namespace

int get_access_log(HttpRequest *req)
{
    MHD_Result refused;
    if (guard_logs_refused(req, &refused))
        return refused;
    char *text = get_user_data_log(100, 0x7fffffff);
    return answer_taken(req, text, text ? strlen(text) : 0, "text/plain");
}

int get_debug_log(HttpRequest *req)
{
    MHD_Result refused;
    if (guard_logs_refused(req, &refused))
        return refused;
    char *text = static_cast<char *>(malloc(LOG_RING_SIZE));
    if (!text)
        return MHD_NO;
    uint32_t n = log_ring_read(LOG_RING_SIZE, text, LOG_RING_SIZE);
    return answer_taken(req, text, n, "text/plain");
}

// The output of "dmesg", run at most once a second: the text of the last run answers the requests
// that come sooner, so no client starts processes as fast as it asks.
int get_dmesg(HttpRequest *req)
{
    MHD_Result refused;
    if (guard_logs_refused(req, &refused))
        return refused;
    enum { DMESG_MAX = 0x40000, DMESG_REUSE_MS = 1000 };
    static const char command[] = "dmesg";
    static DynBuf last;             // the server's thread alone answers here
    static RateGate runs;
    unsigned held;
    if (rate_gate_open(&runs, 1, DMESG_REUSE_MS, &held)) {
        dynbuf_free(&last);
        FILE *f = platform_popen(command);
        int status = -1;
        if (f) {
            char chunk[4096];
            size_t n;
            while (last.length < DMESG_MAX &&
                   (n = fread(chunk, 1, std::min(sizeof chunk, DMESG_MAX - last.length), f)) > 0)
                dynbuf_append(&last, chunk, n);
            status = platform_pclose(f);
        }
        // The shell answers 127 when it finds no such command.
        if (!f || (last.length == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
            dynbuf_free(&last);
            dynbuf_printf(&last, "can't open %s\n", command);
        }
    }
    MHD_Response *r = MHD_create_response_from_buffer(last.length, last.data ? last.data : (void *)"",
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    http_no_cache(r);
    http_set_type(r, "text/plain");
    return http_queue(req->connection, MHD_HTTP_OK, r);
}

void load_default_params()
{
    factory_reset();
    char path[256];
    platform_path("/usr/html/config.txt", path, sizeof path);
    if (access(path, R_OK) == 0) {
        log_printf("Loading default params from file config.txt\n");
        param_load_file(path);
    } else {
        log_printf("Loading default params from internal table\n");
    }
    param_commit();
}

// A reset deletes every user and opens the device to anyone: a link or a picture on another
// site must not be able to do it, so it takes a POST, which the cross-site check guards.
int get_load_default_params(HttpRequest *req)
{
    log_printf("%s: a reset takes a POST, nothing done\n", "get_load_default_params");
    MHD_Response *r = MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    http_no_cache(r);
    http_add_header(r, MHD_HTTP_HEADER_ALLOW, "POST");
    return http_queue(req->connection, MHD_HTTP_METHOD_NOT_ALLOWED, r);
}

int get_update_status(HttpRequest *req)
{
    if (!firmware_upload_active())
        return http_redirect(req->connection, req->entry->arg);
    return HTTP_NO_RESPONSE;
}

int get_mixer_page(HttpRequest *req)
{
    enum { MIXER_PAGE_SIZE = 65536 };
    char *page = static_cast<char *>(malloc(MIXER_PAGE_SIZE));
    if (!page)
        return MHD_NO;
    size_t n = mixer_page_render(page, MIXER_PAGE_SIZE);
    return answer_taken(req, page, n, "text/html");
}
