#include "web/server.h"

#include "core/log.h"
#include "core/param_commit.h"
#include "core/quit.h"
#include "core/threads.h"
#include "storage/filesys.h"
#include "streams/stream.h"
#include "web/accesslog.h"
#include "web/guard.h"
#include "web/httpd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/random.h>
#include <vector>

volatile int httpd_restart_request = -1;

namespace {

ParamBlock *params;
MHD_Daemon *daemon_handle;
uint16_t daemon_port;
uint8_t digest_random[16];

pthread_mutex_t park_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<MHD_Connection *> parked;
bool parking_closed;            // the server is stopping: nothing may be suspended again

pthread_mutex_t tick_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tick_cond;
int tick_pending;

MHD_AccessHandlerCallback access_handler;

// Marks a GET or HEAD whose answer waits for the library's second call (see access_entry).
char answer_deferred;

// No body announced: the library's second call for the request comes at once.
bool without_body(MHD_Connection *c)
{
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return !MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) &&
           (!length || strcmp(length, "0") == 0);
}

// Every call passes the connection guard first, which keeps the request's deadlines.
// The library closes the connection after any answer queued on its first call for a request
// (it takes it for an answer sent before the body), so every page and HLS fetch was a new
// connection, and a newcomer to a full server. A GET or HEAD without a body is answered on the
// second call, and the connection stays for the next request. One with a body, and a POST
// refused on its first call, are answered at once and closed, their body unread; endless
// streams ask for the close themselves.
MHD_Result access_entry(void *cls, MHD_Connection *connection, const char *url, const char *method,
                        const char *version, const char *upload_data, size_t *upload_data_size, void **con_cls)
{
    // Lines of the request are charged to its sender: the guest until credentials prove a user.
    // A guest with Admin rights is still anyone who reaches the device, so its lines are budgeted.
    LogOriginScope origin(log_origin_client(nullptr, false));
    guard_track_request(connection, url, method, *upload_data_size);
    bool bodiless = (strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) &&
                    without_body(connection);
    if (bodiless && *con_cls == nullptr) {
        *con_cls = &answer_deferred;
        return MHD_YES;
    }
    if (*con_cls == &answer_deferred)
        *con_cls = nullptr;
    return access_handler(cls, connection, url, method, version, upload_data, upload_data_size, con_cls);
}

void request_completed_callback(void *cls, MHD_Connection *connection, void **con_cls,
                                MHD_RequestTerminationCode toe)
{
    guard_request_done(connection);
    if (*con_cls == &answer_deferred)
        *con_cls = nullptr;
    PostContext *ctx = static_cast<PostContext *>(*con_cls);
    if (!ctx)
        return;
    *con_cls = nullptr;
    httpd_post_release(ctx);
}

} // namespace

int httpd_start(uint16_t port, MHD_AccessHandlerCallback handler)
{
    if (daemon_handle)
        return 0;
    access_handler = handler ? handler : answer_to_connection;
    // poll, not select: select cannot watch a descriptor above 1023, and the process holds many.
    daemon_handle = MHD_start_daemon(MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, port, guard_accept,
                                     nullptr, access_entry, nullptr,
                                     MHD_OPTION_DIGEST_AUTH_RANDOM, sizeof digest_random, digest_random,
                                     MHD_OPTION_NONCE_NC_SIZE, 100, MHD_OPTION_NOTIFY_COMPLETED,
                                     request_completed_callback, nullptr,
                                     MHD_OPTION_NOTIFY_CONNECTION, guard_notify_connection, nullptr,
                                     MHD_OPTION_CONNECTION_TIMEOUT, guard_limits()->idle_seconds,
                                     MHD_OPTION_PER_IP_CONNECTION_LIMIT, guard_limits()->per_address + GUARD_EVICTED_SLACK,
                                     MHD_OPTION_CONNECTION_LIMIT, guard_limits()->connections + GUARD_EVICTED_SLACK,
                                     MHD_OPTION_END);
    if (!daemon_handle)
        return -1;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_handle, MHD_DAEMON_INFO_BIND_PORT);
    daemon_port = info ? info->port : port;
    return 0;
}

void httpd_stop()
{
    if (!daemon_handle)
        return;
    // The library aborts the process when stopped with connections still suspended.
    // A resumed stream reader would otherwise suspend itself again while the library stops.
    pthread_mutex_lock(&park_mutex);
    parking_closed = true;
    for (MHD_Connection *c : parked)
        MHD_resume_connection(c);
    parked.clear();
    pthread_mutex_unlock(&park_mutex);
    MHD_stop_daemon(daemon_handle);
    daemon_handle = nullptr;
    daemon_port = 0;
    pthread_mutex_lock(&park_mutex);
    parking_closed = false;
    pthread_mutex_unlock(&park_mutex);
}

uint16_t httpd_port()
{
    return daemon_port;
}

int httpd_park(MHD_Connection *connection)
{
    pthread_mutex_lock(&park_mutex);
    if (parking_closed) {
        pthread_mutex_unlock(&park_mutex);
        return -1;
    }
    MHD_suspend_connection(connection);
    parked.push_back(connection);
    pthread_mutex_unlock(&park_mutex);
    return 0;
}

int httpd_unpark(MHD_Connection *connection)
{
    pthread_mutex_lock(&park_mutex);
    auto it = std::find(parked.begin(), parked.end(), connection);
    if (it == parked.end()) {
        pthread_mutex_unlock(&park_mutex);
        return -1;
    }
    parked.erase(it);
    MHD_resume_connection(connection);
    pthread_mutex_unlock(&park_mutex);
    return 0;
}

int httpd_unpark_answer(MHD_Connection *connection, unsigned status, MHD_Response *response)
{
    pthread_mutex_lock(&park_mutex);
    auto it = std::find(parked.begin(), parked.end(), connection);
    if (it == parked.end()) {
        pthread_mutex_unlock(&park_mutex);
        MHD_destroy_response(response);
        return -1;
    }
    parked.erase(it);
    // Queued while suspended, the handler is not called again (a digest answer would not
    // pass twice: its nonce count is spent).
    MHD_Result r = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    MHD_resume_connection(connection);
    pthread_mutex_unlock(&park_mutex);
    return r == MHD_YES ? 0 : -1;
}

int httpd_parked_count()
{
    pthread_mutex_lock(&park_mutex);
    int n = (int)parked.size();
    pthread_mutex_unlock(&park_mutex);
    return n;
}

void httpd_tick_signal()
{
    pthread_mutex_lock(&tick_mutex);
    tick_pending = 1;
    pthread_cond_signal(&tick_cond);
    pthread_mutex_unlock(&tick_mutex);
}

void *httpdThrFxn(void *arg)
{
    SimpleEnv *env = static_cast<SimpleEnv *>(arg);
    thread_init_begin(env->name);
    srand((unsigned)time(nullptr));
    if (getrandom(digest_random, sizeof digest_random, 0) != (ssize_t)sizeof digest_random)
        for (uint8_t &b : digest_random)
            b = (uint8_t)rand();
    access_log_scan();
    thread_init_end(env->name);
    rendezvous_meet(env->hRendezvousInit, env->name);

    if (param_save_start() != 0)
        log_error("%s %d: Failed to create param save thread\n", env->name, __LINE__);
    params = env->params;
    httpd_restart_request = 0;
    stream_set_record_notify(httpd_tick_signal);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&tick_cond, &ca);
    pthread_condattr_destroy(&ca);

    for (;;) {
        fileSysTick(params);
        if (quit_requested()) {
            myRendezvousCleanup(env->hRendezvousCleanup, env->name);
            httpd_stop();
            guard_access_log_flush();   // the counts not yet due go to flash before the end
            param_save_stop();
            break;
        }
        if (!daemon_handle) {
            if (httpd_start(80, nullptr) == 0) {
                log_printf("%s: started\n", env->name);
                httpd_restart_request = 0;
            } else {
                log_printf("%s %d: Failed to start httpd daemon\n", env->name, __LINE__);
                quit_wait(1000);
                continue;
            }
        }
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 1;
        pthread_mutex_lock(&tick_mutex);
        while (!tick_pending && !quit_requested_nolock())
            if (pthread_cond_timedwait(&tick_cond, &tick_mutex, &deadline) == ETIMEDOUT)
                break;
        tick_pending = 0;
        pthread_mutex_unlock(&tick_mutex);
        guard_sweep();
        guard_access_log_tick();
        if (httpd_restart_request) {
            httpd_stop();
            httpd_restart_request = 0;
        }
    }
    return nullptr;
}
