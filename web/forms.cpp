#include "web/forms.h"

#include "audio/mixer.h"
#include "core/log.h"
#include "core/param.h"
#include "core/param_commit.h"
#include "core/util.h"
#include "web/auth.h"
#include "web/guard.h"
#include "web/httpd.h"
#include "web/status.h"
#include "web/upload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

enum { FORM_KEY_MAX = 128, FORM_VALUE_MAX = 1024 };

struct FormField {
    std::string key, value;
};

// A settings form being read: values may arrive in pieces, so each is gathered when the next key
// begins or the form ends. The form is acted on only once it has all been read: a form with one
// field the user may not change changes nothing at all.
struct FormState {
    const char *prefix;
    char key[FORM_KEY_MAX];
    char value[FORM_VALUE_MAX + 1];
    size_t length;
    bool active;
    bool overflow;
    bool aborted;
    bool mixer;                 // keys go to the mixer, not to the settings
    bool too_many;              // more fields than any page has: the form is refused
    std::vector<FormField> *fields;
};

enum { FORM_FIELDS_MAX = 256 };   // the largest page posts under 50

FormState *form_of(PostContext *ctx)
{
    return static_cast<FormState *>(ctx->upload);
}

bool is_form_handler(PostHandler h);
} // namespace

int post_redirect_key(PostContext *ctx, const char *data, size_t size)
{
    if (!data || !size)
        return MHD_YES;
    char *target = strndup(data, size);
    if (!target)
        return MHD_YES;
    if (strlen(target) != size || !guard_local_target(target)) {
        log_printf("%s: redirect to %s ignored\n", "post_processor_func", log_text_n(data, size).text);
        free(target);
        return MHD_YES;
    }
    free(ctx->redirect);
    ctx->redirect = target;
    return MHD_YES;
}

int post_ignore_key(PostContext *, const char *, size_t)
{
    return MHD_YES;
}

int post_save_params_key(PostContext *ctx, const char *data, size_t size)
{
    if (!data)
        return MHD_YES;
    char v[8];
    if (memchr(data, 0, size))
        return MHD_YES;
    snprintf(v, sizeof v, "%.*s", (int)std::min(size, sizeof v - 1), data);
    if (strcmp(v, "0") == 0 || strcmp(v, "n") == 0 || strcmp(v, "N") == 0 || strcasecmp(v, "no") == 0 ||
        strcasecmp(v, "false") == 0)
        httpd_no_save = 1;
    else if (strcmp(v, "1") == 0 || strcmp(v, "y") == 0 || strcmp(v, "Y") == 0 || strcasecmp(v, "yes") == 0 ||
             strcasecmp(v, "true") == 0)
        httpd_no_save = 0;
    return MHD_YES;
}

namespace {

// The key a field names, with its form's prefix; false for the prefixed form's "redirect".
bool form_field_name(const FormState *f, const FormField &field, char *name, size_t size)
{
    if (f->prefix && *f->prefix) {
        if (field.key == "redirect")
            return false;
        snprintf(name, size, "%s%s", f->prefix, field.key.c_str());
    } else {
        snprintf(name, size, "%s", field.key.c_str());
    }
    return true;
}

// A setting the user may read but not write is no refusal while the form leaves it as it is:
// every page posts the fields it shows. Of repeated keys (a checkbox behind its hidden default)
// the last one counts. One the user may not read is refused whatever it holds, so that no
// answer tells whether a guess was right.
bool form_field_refused(PostContext *ctx, const FormState *f, size_t i, const char *name)
{
    const FormField &field = (*f->fields)[i];
    const UrlEntry *row = url_lookup(name);
    if (row && row->post_handler)
        return row->post_level && !auth_write_allowed(ctx->level, row->post_level);
    if (param_access_write_allowed(name, ctx->level) != 0)
        return false;
    if (param_access_read_allowed(name, ctx->level) <= 0)
        return true;
    for (size_t j = i + 1; j < f->fields->size(); j++)
        if ((*f->fields)[j].key == field.key)
            return false;
    char stored[FORM_VALUE_MAX + 1];
    if (param_access_get(name, stored, sizeof stored) < 0)
        return true;
    return field.value != stored;
}

void form_field_refusal_log(PostContext *ctx, const char *name)
{
    const UrlEntry *row = url_lookup(name);
    if (row && row->post_handler)
        log_printf("Warning: user %s does not have permission to post %s\n",
                   ctx->user ? log_text(ctx->user).text : "guest", log_text(name).text);
    else
        log_printf("Warning: user %s does not have permission to set param %s\n",
                   ctx->user ? log_text(ctx->user).text : "guest", log_text(name).text);
}

// An empty value reaches its setter like any other: that is how a setting is cleared.
void form_field_apply(PostContext *ctx, const FormField &field, const char *name)
{
    const UrlEntry *row = url_lookup(name);
    const char *value = field.value.c_str();
    size_t length = field.value.size();
    if (row && row->post_handler) {
        // A form nested in a form is not a key: only the special keys act on values.
        if (!is_form_handler(row->post_handler))
            row->post_handler(ctx, value, length);
        return;
    }
    int allowed = param_access_write_allowed(name, ctx->level);
    if (allowed < 0) {
        log_printf("Warning: param %s=%s doesn't exist\n", log_text(name).text,
                  log_text_n(value, length).text);
    } else if (allowed) {
        const char *msg = param_access_set(name, value, length);
        if (msg)
            log_printf("%s: %s\n", log_text(name).text, msg);
    }
}

// The whole form, once read: refused as a whole, or every field acted on in its order.
void form_apply(PostContext *ctx, FormState *f)
{
    if (!f->fields || f->fields->empty())
        return;
    char name[FORM_KEY_MAX + 32];
    if (f->too_many) {
        log_printf("%s: more than %d fields, form refused\n", "post_processor_func", (int)FORM_FIELDS_MAX);
        snprintf(ctx->refused, sizeof ctx->refused, "The form has too many fields; nothing was changed.");
        return;
    }
    bool refused = false;
    for (size_t i = 0; i < f->fields->size(); i++) {
        if (form_field_name(f, (*f->fields)[i], name, sizeof name) && form_field_refused(ctx, f, i, name)) {
            form_field_refusal_log(ctx, name);
            refused = true;
        }
    }
    if (refused) {
        ctx->denied = 1;
        ctx->stopped = 1;   // nothing of a refused form is acted on
        return;
    }
    for (const FormField &field : *f->fields) {
        if (ctx->stopped)
            break;   // a special key refused the rest
        if (form_field_name(f, field, name, sizeof name))
            form_field_apply(ctx, field, name);
        else
            post_redirect_key(ctx, field.value.c_str(), field.value.size());
    }
}

void form_flush(PostContext *ctx)
{
    FormState *f = form_of(ctx);
    if (!f || !f->active)
        return;
    f->active = false;
    if (f->aborted)
        return;
    if (f->overflow) {
        log_printf("%s: value of %s too long, ignored\n", "post_processor_func", log_text(f->key).text);
        return;
    }
    f->value[f->length] = 0;
    if (f->mixer) {
        mixer_setting_apply(f->key, f->value, f->length);
        return;
    }
    if (!f->fields)
        f->fields = new std::vector<FormField>;
    if (f->fields->size() >= FORM_FIELDS_MAX)
        f->too_many = true;
    else
        f->fields->push_back({f->key, std::string(f->value, f->length)});
}

// A multipart part without "name=" comes with no key: skipped, and said once per request.
bool unnamed_part(PostContext *ctx, const char *key, const char *handler)
{
    if (key)
        return false;
    if (!ctx->unnamed_parts++)
        log_printf("%s: form part without a name skipped\n", handler);
    return true;
}

MHD_Result form_iterator(void *cls, MHD_ValueKind kind, const char *key, const char *filename,
                         const char *content_type, const char *transfer_encoding, const char *data, uint64_t off,
                         size_t size)
{
    PostContext *ctx = static_cast<PostContext *>(cls);
    FormState *f = form_of(ctx);
    if (unnamed_part(ctx, key, "post_processor_func"))
        return MHD_YES;
    if (off == 0 || !f->active || strcmp(f->key, key) != 0) {
        form_flush(ctx);
        snprintf(f->key, sizeof f->key, "%s", key);
        f->length = 0;
        f->overflow = strlen(key) >= sizeof f->key;
        f->active = true;
    }
    if (size > FORM_VALUE_MAX - f->length) {
        f->overflow = true;
    } else if (data && size) {
        memcpy(f->value + f->length, data, size);
        f->length += size;
    }
    return MHD_YES;
}

int form_chunk(PostContext *ctx, const char *data, size_t size)
{
    return ctx->pp ? MHD_post_process(ctx->pp, data, size) : MHD_YES;
}

void form_release(PostContext *ctx)
{
    if (ctx->pp) {
        MHD_destroy_post_processor(ctx->pp);   // hands over the last value
        ctx->pp = nullptr;
    }
    form_flush(ctx);
    if (FormState *f = form_of(ctx)) {
        if (!f->mixer)
            form_apply(ctx, f);
        delete f->fields;
    }
    free(ctx->upload);
    ctx->upload = nullptr;
}
} // namespace

void post_processor_done(PostContext *ctx)
{
    form_release(ctx);
    upload_create_user_finish(ctx);
    param_apply_changes();
    if (httpd_no_save)
        httpd_no_save = 0;
    else
        param_save_wake();
}

void post_processor_abort(PostContext *ctx)
{
    if (FormState *f = form_of(ctx))
        f->aborted = true;
    post_processor_done(ctx);
}

// A body the library can't parse as a form (another content type) is refused: answering the
// usual redirect would tell the browser its settings were taken.
int post_processor_func(PostContext *ctx, const char *data, size_t size)
{
    if (data || ctx->pp)
        return MHD_YES;
    FormState *f = static_cast<FormState *>(calloc(1, sizeof(FormState)));
    if (!f)
        return MHD_NO;
    f->prefix = ctx->entry ? ctx->entry->arg : nullptr;
    ctx->upload = f;
    ctx->pp = MHD_create_post_processor(ctx->connection, 1024, form_iterator, ctx);
    if (!ctx->pp) {
        log_printf("%s: Failed to create post processor\n", "post_processor_func");
        free(ctx->upload);
        ctx->upload = nullptr;
        return MHD_NO;
    }
    ctx->chunk = form_chunk;
    ctx->close = post_processor_done;
    return MHD_YES;
}

// The mixer page's form: each field goes to the codec's mixer; nothing is stored.
int post_mixer_func(PostContext *ctx, const char *data, size_t size)
{
    if (data || ctx->pp)
        return MHD_YES;
    FormState *f = static_cast<FormState *>(calloc(1, sizeof(FormState)));
    if (!f)
        return MHD_NO;
    f->mixer = true;
    ctx->upload = f;
    ctx->pp = MHD_create_post_processor(ctx->connection, 1024, form_iterator, ctx);
    if (!ctx->pp) {
        log_printf("%s: Failed to create post processor\n", "post_mixer_func");
        free(ctx->upload);
        ctx->upload = nullptr;
        return MHD_NO;
    }
    ctx->chunk = form_chunk;
    ctx->close = form_release;
    return MHD_YES;
}

int post_no_save_func(PostContext *ctx, const char *data, size_t size)
{
    if (!data)
        httpd_no_save = 1;
    return post_processor_func(ctx, data, size);
}

namespace {

// The clear-log form: one key, "confirm".
MHD_Result clear_log_iterator(void *cls, MHD_ValueKind kind, const char *key, const char *filename,
                              const char *content_type, const char *transfer_encoding, const char *data,
                              uint64_t off, size_t size)
{
    if (unnamed_part(static_cast<PostContext *>(cls), key, "post_clear_log_func"))
        return MHD_YES;
    if (strcmp(key, "confirm") != 0 || off != 0 || size == 0)
        return MHD_YES;
    if ((size <= 7 && strncasecmp(data, "checked", size) == 0) || (size <= 2 && strncasecmp(data, "on", size) == 0)) {
        log_printf("Clearing access log!\n");
        int wait_min = 0;
        if (guard_access_log_clear(&wait_min) == 1) {
            PostContext *ctx = static_cast<PostContext *>(cls);
            log_printf("%s: access log not cleared: it was erased %d times within the hour; next clear in %d min\n",
                       "post_clear_log_func", (int)GUARD_CLEARS, wait_min);
            snprintf(ctx->refused, sizeof ctx->refused,
                     "The access log was not cleared: it is erased at most %d times an hour. Try again in %d min.",
                     (int)GUARD_CLEARS, wait_min);
        }
    }
    return MHD_YES;
}

void clear_log_done(PostContext *ctx)
{
    if (ctx->pp) {
        MHD_destroy_post_processor(ctx->pp);
        ctx->pp = nullptr;
    }
}
} // namespace

int post_clear_log_func(PostContext *ctx, const char *data, size_t size)
{
    if (data || ctx->pp)
        return MHD_YES;
    ctx->pp = MHD_create_post_processor(ctx->connection, 1024, clear_log_iterator, ctx);
    if (!ctx->pp) {
        log_printf("%s: Failed to create post processor\n", "post_clear_log_func");
        return MHD_NO;
    }
    ctx->chunk = form_chunk;
    ctx->close = clear_log_done;
    return MHD_YES;
}

namespace {

// The Restore Defaults form: one key, "redirect"; the reset comes when the form is whole.
MHD_Result load_defaults_iterator(void *cls, MHD_ValueKind kind, const char *key, const char *filename,
                                  const char *content_type, const char *transfer_encoding, const char *data,
                                  uint64_t off, size_t size)
{
    PostContext *ctx = static_cast<PostContext *>(cls);
    if (unnamed_part(ctx, key, "post_load_default_params"))
        return MHD_YES;
    if (strcmp(key, "redirect") == 0 && off == 0 && size)
        post_redirect_key(ctx, data, size);
    return MHD_YES;
}

void load_defaults_done(PostContext *ctx)
{
    clear_log_done(ctx);
    if (ctx->aborted)
        return;
    load_default_params();
    const char *referer = MHD_lookup_connection_value(ctx->connection, MHD_HEADER_KIND, "Referer");
    log_printf("%s: referer=%s redir=%s\n", "post_load_default_params", log_text(referer).text,
               log_text(ctx->redirect).text);
}
} // namespace

int post_load_default_params(PostContext *ctx, const char *data, size_t size)
{
    if (data || ctx->pp)
        return MHD_YES;
    ctx->pp = MHD_create_post_processor(ctx->connection, 1024, load_defaults_iterator, ctx);
    if (!ctx->pp) {
        log_printf("%s: Failed to create post processor\n", "post_load_default_params");
        snprintf(ctx->refused, sizeof ctx->refused, "The defaults were not loaded: out of memory.");
        return MHD_YES;
    }
    ctx->chunk = form_chunk;
    ctx->close = load_defaults_done;
    return MHD_YES;
}

namespace {

bool is_form_handler(PostHandler h)
{
    return h == post_processor_func || h == post_no_save_func || h == post_clear_log_func;
}
} // namespace
