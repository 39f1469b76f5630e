// The POST rows of the settings forms: a form is read whole, then refused whole or acted on
// field by field; the special keys (redirect, save_params, x/y of image buttons), the mixer's
// form, the clear-log form and the Restore Defaults form.
#pragma once
#include <cstddef>

struct PostContext;

int post_processor_func(PostContext *ctx, const char *data, size_t size);
int post_no_save_func(PostContext *ctx, const char *data, size_t size);
int post_mixer_func(PostContext *ctx, const char *data, size_t size);
int post_clear_log_func(PostContext *ctx, const char *data, size_t size);
int post_load_default_params(PostContext *ctx, const char *data, size_t size);
int post_redirect_key(PostContext *ctx, const char *data, size_t size);
int post_ignore_key(PostContext *ctx, const char *data, size_t size);
int post_save_params_key(PostContext *ctx, const char *data, size_t size);

// The end of a settings form: acted on, applied and stored.
void post_processor_done(PostContext *ctx);
// The client went away before the form ended: a half-received value is dropped, what was
// already set is applied, and the no-save flag never outlives its post.
void post_processor_abort(PostContext *ctx);
