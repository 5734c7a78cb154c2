// korsend: the current revision over the TLI transport.
#include "sender/profile.h"

const BuildProfile build_profile = {
    .program = "korsend",
    .revision = "QENSEND_REVISION",
    .name_prefix = "KOR",
    .fallback_log = "/tmp/KORlog",
    .options = korsend_options,
    .option_count = korsend_option_count,
    .flags = korsend_flags,
    .flag_count = korsend_flag_count,
    .printcap_keys = korsend_printcap_keys,
    .printcap_key_count = korsend_printcap_key_count,
    .close_data_after_poll = false,
};
