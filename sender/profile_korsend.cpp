// korsend: the current revision over the TLI transport.
#include "sender/profile.h"

const BuildProfile build_profile = {
    "korsend",
    "QENSEND_REVISION",
    "KOR",
    "/tmp/KORlog",
    korsend_options,
    korsend_option_count,
    korsend_flags,
    korsend_flag_count,
    korsend_printcap_keys,
    korsend_printcap_key_count,
};
