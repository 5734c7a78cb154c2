// korsend: revision 4.3 over the TLI transport.
#include "sender/profile.h"

#include "sender/banner.h"
#include "sender/options.h"
#include "sender/settings.h"

// Defines the constants that make the shared sender sources this build; including profile.h first
// matters, because its extern declaration gives this const object external linkage, and the
// initializers must keep the field order of BuildProfile.
const BuildProfile build_profile = {
    .program = "korsend",
    .revision = "QENSEND_REVISION",
    .version = "4.3",
    .name_prefix = "KOR",
    .fallback_log = "/tmp/KORlog",
    .options = korsend_options,
    .option_count = korsend_options_count,
    .flags = korsend_flags,
    .flag_count = korsend_flag_count,
    .printcap_keys = korsend_printcap_keys,
    .printcap_key_count = korsend_printcap_keys_count,
    .banner = &korsend_banner,
    .banner_every_queued_run = false,
    .remove_banner = true,
    .control_file_line = true,
    .close_data_after_poll = false,
};
