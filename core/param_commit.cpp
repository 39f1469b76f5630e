/*
 * Routes settings reads and writes through a replaceable ParamAccess table, which by default wraps
 * the parameter table, and turns the groups that writes mark as changed into actions: stream
 * restarts, RTMP push start or stop, OSD, network and display updates, user reloads and RTSP
 * server requests. param_commit saves the block through the table and then calls
 * param_apply_changes, which takes the pending mask under a recursive lock and handles each set
 * bit once. A background thread batches commits: param_save_wake counts a change and wakes it, and
 * it commits about a second after a wake, or ten seconds after when more wakes came during its
 * previous wait. Configuration files are read line by line into named writes and written back as
 * "name = value" rows.
 */
#include "core/param_commit.h"

#include "core/log.h"
#include "core/param.h"
#include "core/param_table.h"
#include "core/quit.h"
#include "core/threads.h"
#include "services/network.h"
#include "streams/stream.h"
#include "streams/stream_mode.h"
#include "video/osd.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>

char network_redirect_host[NETWORK_REDIRECT_HOST_SIZE];

namespace {


// These adapters convert the level and result types so the parameter table's functions fit the
// ParamAccess signatures.
int table_read_allowed(const char *name, int level)
{
    return param_read_allowed(name, (uint32_t)level);
}

int table_write_allowed(const char *name, int level)
{
    return param_write_allowed(name, (uint32_t)level);
}

const char *table_user_password(const char *user)
{
    return user_password(user);
}

int table_user_level(const char *user)
{
    return (int)user_level(user);
}

int table_save_block()
{
    return save_param_block(&param_block);
}

void table_check_users()
{
    check_user_permissions();
}

const char *table_row_name(int index)
{
    return param_name(index);
}

int table_row_is_function(int index)
{
    return param_is_function(index);
}

int table_row_format(int index, char *buffer, size_t size)
{
    return param_format(index, buffer, size);
}

// Initialiser order must follow the ParamAccess field order, since the members are matched by
// position.
const ParamAccess table_access = {
    param_get,          param_set,        table_read_allowed,    table_write_allowed,
    table_user_password, table_user_level, table_save_block,      table_check_users,
    table_row_name,     table_row_is_function, table_row_format,
};

// The table every param_access_* call goes through; param_access_install swaps it, and null
// restores this default.
const ParamAccess *access_ops = &table_access;
pthread_mutex_t param_mutex;
// The mutex is set up on first lock through pthread_once, so no init call is needed before
// param_lock.
pthread_once_t param_mutex_once = PTHREAD_ONCE_INIT;

void param_mutex_init()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive so a commit step that writes a setting, which may lock again on the same thread,
    // does not deadlock.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&param_mutex, &a);
    pthread_mutexattr_destroy(&a);
}

void osd_step(int channel)
{
    // Channels 0 and 1 are the two video encoders' OSD settings and 2 is the display's; the
    // channel indexes this array directly.
    OsdSettings *own[3] = {&param_block.Video[0].OSD, &param_block.Video[1].OSD, &param_block.Display.OSD};
    osd_set_params(channel, own[channel]);
}

void network_step()
{
    network_reinit_request(&param_block);
    // NetworkMode 1 or 2 picks Net[0] or Net[1]; for mode 2 the name built is "Net[1].Addr", and
    // at most 20 characters of its text become the redirect host.
    int mode = param_access_int("NetworkMode", 0);
    if (mode == 1 || mode == 2) {
        char name[24], addr[32];
        snprintf(name, sizeof name, "Net[%d].Addr", mode - 1);
        if (param_access_get(name, addr, sizeof addr) > 0)
            snprintf(network_redirect_host, sizeof network_redirect_host, "%.20s", addr);
    }
}

// A restart alone would leave a stopped push consumer stopped after its start mode became 1,
// and a running one running after it became 0.
void rtmp_push_step(int id)
{
    const char *name = id == PARAM_GROUP_RTMP0 ? "RTMP[0].StartMode" : "RTMP[1].StartMode";
    // Only a start mode of exactly 1 counts as started; an unreadable value falls back to 0, which
    // stops the push.
    int start = param_access_int(name, 0) == 1;
    int running = stream_get_state_by_id(id);
    // A negative state means the stream id is not known, so nothing is changed.
    if (running < 0)
        return;
    if (start && running)
        stream_restart(id);
    else if (start != running)
        stream_set_state_by_id(id, start ? STREAM_START : STREAM_STOP);
}

void display_step()
{
    // The current values serve as fallbacks, so an unreadable setting leaves that part of
    // displayEnv as it was.
    displayEnv.standard = param_access_int("Display.Standard", displayEnv.standard);
    displayEnv.mode = param_access_int("Display.DisplayMode", displayEnv.mode);
}

void strip_trailing_space(char *s)
{
    // Used on configuration values, whose lines may end in "\r" from files written by
    // param_save_file.
    size_t n = strlen(s);
    while (n > 0 && isspace((unsigned char)s[n - 1]))
        s[--n] = 0;
}

} // namespace

void param_access_install(const ParamAccess *access)
{
    access_ops = access ? access : &table_access;
}

const ParamAccess *param_access()
{
    return access_ops;
}

int param_access_get(const char *name, char *buffer, size_t size)
{
    // -1 for an unknown or unnamed setting, the same result the table gives for a name it does not
    // know.
    if (!access_ops || !access_ops->get || !name)
        return -1;
    return access_ops->get(name, buffer, size);
}

const char *param_access_set(const char *name, const char *text, size_t length)
{
    // Without a set function every name reads as unknown.
    if (!access_ops || !access_ops->set)
        return "No such parameter";
    return access_ops->set(name, text, length);
}

int param_access_read_allowed(const char *name, int level)
{
    return access_ops && access_ops->read_allowed ? access_ops->read_allowed(name, level) : -1;
}

int param_access_write_allowed(const char *name, int level)
{
    return access_ops && access_ops->write_allowed ? access_ops->write_allowed(name, level) : -1;
}

const char *param_access_user_password(const char *user)
{
    // Null or empty user names get no password without asking the table.
    if (!user || !*user || !access_ops || !access_ops->user_password)
        return nullptr;
    return access_ops->user_password(user);
}

int param_access_user_level(const char *user)
{
    if (access_ops && access_ops->user_level)
        return access_ops->user_level(user);
    // Without a settings table the device is open, as an unconfigured one is.
    return user && *user ? 0 : 5;
}

int param_access_int(const char *name, int fallback)
{
    // Values of 31 characters or more do not fit and give the fallback; "%i" takes the base from
    // the prefix, so "0x10" reads as 16 and "010" as 8.
    char text[32];
    if (param_access_get(name, text, sizeof text) <= 0)
        return fallback;
    int value;
    return sscanf(text, "%i", &value) == 1 ? value : fallback;
}

void param_lock()
{
    // Each thread that commits must pair this with param_unlock.
    pthread_once(&param_mutex_once, param_mutex_init);
    pthread_mutex_lock(&param_mutex);
}

void param_unlock()
{
    pthread_mutex_unlock(&param_mutex);
}

void param_apply_changes()
{
    param_lock();
    // Taken at once: a write that lands while the steps run is kept for the next commit.
    uint32_t mask = param_take_changed();
    // Bits 0 to 14 are the stream groups: each is restarted, except the two RTMP groups, which go
    // through rtmp_push_step.
    if (mask & 0x7fff) {
        for (int i = 0; i <= 14; i++) {
            if (!(mask & (1u << i)))
                continue;
            log_printf("i=%d\n", i);
            // Groups 1 and 2 are checked for a codec clash on Video[0] and Video[1] before their
            // streams restart.
            if (i == 1 || i == 2)
                check_h264_mpeg4_conflict(&param_block, i - 1);
            if (i == PARAM_GROUP_RTMP0 || i == PARAM_GROUP_RTMP1)
                rtmp_push_step(i);
            else
                stream_restart(i);
        }
    }
    if (mask & (1u << PARAM_GROUP_NETWORK))
        network_step();
    if (mask & (1u << PARAM_GROUP_OSD_VIDEO0))
        osd_step(0);
    if (mask & (1u << PARAM_GROUP_OSD_VIDEO1))
        osd_step(1);
    if (mask & (1u << PARAM_GROUP_OSD_DISPLAY))
        osd_step(2);
    if (mask & (1u << PARAM_GROUP_DISPLAY_MODE))
        display_step();
    // The table's user check runs before the RTSP server is asked to reload its user list.
    if (mask & (1u << PARAM_GROUP_USERS)) {
        if (access_ops && access_ops->check_users)
            access_ops->check_users();
        global_quit.rtsp_control = RTSP_CONTROL_RELOAD_USERS;
    }
    // After the users, so a commit that changes both restarts the RTSP server.
    if (mask & (1u << PARAM_GROUP_RTSP))
        global_quit.rtsp_control = RTSP_CONTROL_RESTART;
    param_unlock();
}

void param_commit()
{
    // A missing save function counts as a failed save, logged as -1; the changes are applied in
    // every case.
    int rc = access_ops && access_ops->save_block ? access_ops->save_block() : -1;
    if (rc != 0)
        log_printf("save_param_block returned %d\n", rc);
    param_apply_changes();
}

int param_load_file(const char *path)
{
    if (!path)
        return -1;
    // The file is read as text; each line is one setting, applied as soon as it is parsed.
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char line[200];
    while (fgets(line, sizeof line, f)) {
        char name[41] = "", value[101] = "";
        char sep = 0;
        // Name up to 40 characters stopping at a blank or '=', then one separator character, then
        // up to 100 characters of value; "Audio.Mute = 1\r\n" gives "Audio.Mute", '=', "1\r", and
        // the "\r" is stripped next.
        int rc = sscanf(line, " %40[^ \t\n=] %c %100[^\n]", name, &sep, value);
        strip_trailing_space(value);
        // A line needs at least a name and an '=' and must start with a letter, so blank and
        // comment lines are logged and skipped; an empty value is still written.
        if (rc >= 2 && sep == '=' && isalpha((unsigned char)name[0])) {
            const char *msg = param_access_set(name, value, strlen(value));
            if (msg)
                log_printf("can't set '%s' to '%s' (%s)\n", name, value, msg);
        } else {
            log_printf("can't set '%s' to '%s' (rc=%d)\n", name, value, rc);
        }
    }
    fclose(f);
    return 0;
}

int param_save_file(const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        perror("fopen");
        return -1;
    }
    // Rows are visited from index 0 until row_name returns null.
    for (int i = 0; access_ops && access_ops->row_name && access_ops->row_name(i); i++) {
        const char *name = access_ops->row_name(i);
        // Function rows, the MAC address and DeveloperMode are left out of the file, so loading it
        // never writes them.
        if (access_ops->row_is_function(i) || strcasecmp(name, "NetworkMACAddr") == 0 ||
            strcasecmp(name, "DeveloperMode") == 0)
            continue;
        char value[100];
        // Rows that cannot be formatted are skipped rather than written empty.
        if (access_ops->row_format(i, value, sizeof value) < 0)
            continue;
        // The "\r\n" ending is removed again by param_load_file's trailing-space strip.
        if (fprintf(f, "%s = %s\r\n", name, value) < 0) {
            perror("fprintf");
            break;
        }
    }
    fclose(f);
    return 0;
}

// --- the settings save thread ------------------------------------------------------------------

namespace {

// Guards every save_* field below; the thread holds it except while it commits.
pthread_mutex_t save_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t save_cond = PTHREAD_COND_INITIALIZER;
pthread_t save_thread;
// Set by param_save_start after the thread is created and cleared by the thread as it exits.
bool save_running;
// Tells the thread to commit what is pending and exit.
bool save_stop;
// Wake-ups since the thread last began a wait; cleared at the start of each round.
uint32_t save_wakes;
// Running totals of wake-ups and finished commits, read through the two counters below.
uint32_t save_wake_total;
uint32_t save_commits;

void *param_save_thread(void *)
{
    // Whether wake-ups arrived during the previous round's wait; chooses the 1 or 10 second delay.
    bool more_came = false;
    pthread_mutex_lock(&save_mutex);
    for (;;) {
        while (!save_stop && save_wakes == 0)
            pthread_cond_wait(&save_cond, &save_mutex);
        // On stop the thread still runs one more round if wake-ups are pending, so their changes
        // are committed before it exits.
        if (save_stop && save_wakes == 0)
            break;
        save_wakes = 0;
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // A single change is stored about a second later; if more came during that wait, the next
        // round waits ten seconds, grouping a burst of edits into fewer flash writes.
        deadline.tv_sec += more_came ? 10 : 1;
        // Wake-ups during the wait don't move the deadline; they only say more changes came.
        while (!save_stop) {
            if (pthread_cond_timedwait(&save_cond, &save_mutex, &deadline) == ETIMEDOUT)
                break;
        }
        more_came = save_wakes != 0;
        // The mutex is released during the commit so param_save_wake never blocks on a flash
        // write.
        pthread_mutex_unlock(&save_mutex);
        // On quit the wait ends early, but the changes are still stored.
        param_commit();
        pthread_mutex_lock(&save_mutex);
        save_commits++;
        // Checked again after the commit, so a wake that arrived during it is handled before
        // exiting.
        if (save_stop && save_wakes == 0)
            break;
    }
    save_running = false;
    pthread_mutex_unlock(&save_mutex);
    return nullptr;
}

} // namespace

void param_save_wake()
{
    pthread_mutex_lock(&save_mutex);
    save_wakes++;
    save_wake_total++;
    // Broadcast also ends a timed wait early only to loop back, since the deadline stays fixed.
    pthread_cond_broadcast(&save_cond);
    pthread_mutex_unlock(&save_mutex);
}

// Resets the stop flag and pending count before the thread starts, so a restart after
// param_save_stop begins clean.
int param_save_start()
{
    pthread_mutex_lock(&save_mutex);
    save_stop = false;
    save_wakes = 0;
    pthread_mutex_unlock(&save_mutex);
    if (pthread_create(&save_thread, nullptr, param_save_thread, nullptr) != 0)
        return -1;
    save_running = true;
    return 0;
}

void param_save_stop()
{
    // Does nothing when the thread was never started or has already been joined.
    if (!save_running && !save_thread)
        return;
    pthread_mutex_lock(&save_mutex);
    save_stop = true;
    pthread_cond_broadcast(&save_cond);
    pthread_mutex_unlock(&save_mutex);
    // Joining waits for the final commit, so the settings are stored when this returns.
    pthread_join(save_thread, nullptr);
    save_thread = 0;
}

uint32_t param_save_wake_count()
{
    pthread_mutex_lock(&save_mutex);
    uint32_t n = save_wake_total;
    pthread_mutex_unlock(&save_mutex);
    return n;
}

uint32_t param_save_commits()
{
    pthread_mutex_lock(&save_mutex);
    uint32_t n = save_commits;
    pthread_mutex_unlock(&save_mutex);
    return n;
}
