// The GET rows that answer from the system's state rather than a page: the logs, dmesg, the
// settings forms' way back, the firmware update's status and the mixer page.
#pragma once

struct HttpRequest;

int get_redirect_arg(HttpRequest *req);
int get_controls_redirect_func(HttpRequest *req);
int get_access_log(HttpRequest *req);
int get_debug_log(HttpRequest *req);
int get_dmesg(HttpRequest *req);
int get_load_default_params(HttpRequest *req);
int get_update_status(HttpRequest *req);
int get_mixer_page(HttpRequest *req);

// Factory settings, then the optional defaults file beside the pages, then one commit.
void load_default_params();
