// korsend-sock: revision 4.0 over the sockets transport.
#include "sender/profile.h"

#include "sender/banner.h"
#include "sender/options.h"
#include "sender/settings.h"

// Selects the option and printcap tables of the earlier revisions, so an edit to those tables
// reaches beyond this build; with banner_every_queued_run set and remove_banner clear, each queued
// run builds a banner and leaves its file behind.
const BuildProfile build_profile = {
    .program = "korsend-sock",
    .revision = "QENSEND_REVISION",
    .version = "4.0",
    .name_prefix = "KOR",
    .fallback_log = "/tmp/KORlog",
    .options = korsend_42_options,
    .option_count = korsend_42_options_count,
    .flags = korsend_flags,
    .flag_count = korsend_flag_count,
    .printcap_keys = korsend_42_printcap_keys,
    .printcap_key_count = korsend_42_printcap_keys_count,
    .banner = &korsend_40_banner,
    .banner_every_queued_run = true,
    .remove_banner = false,
    .control_file_line = true,
    .close_data_after_poll = true,
};
