// qensend: the older job sender, version 2.0.0, over the TLI transport.
//
// It is the sender built without decorations: no banner pages, no
// accounting header, no trays or identification text. What is its own is
// here: its arguments, the keys it reads from the printcap and their order,
// and its file names.
#include <arpa/inet.h>

#include <cstring>

#include "sender/options.h"
#include "sender/printcap.h"
#include "sender/profile.h"
#include "sender/settings.h"
#include "sender/spool.h"
#include "sender/state.h"

[[gnu::used]] static const char qensend_ident[] = "@(#)qensend 2.0.0 March 15, 1994";

namespace {

// Arguments after the printer name and the job id, tried in this order.
const OptionRow qensend_options[] = {
    {"0", OptionMatch::digit, option_server_port},
    {"log=", OptionMatch::prefix, option_log_dir},
    {"lognm=", OptionMatch::prefix, option_log_name},
    {"dd=", OptionMatch::prefix, option_delay_trigger},
    {"pt=", OptionMatch::prefix, option_poll_trigger},
    {"ps=", OptionMatch::prefix, option_poll_string},
    {"pr=", OptionMatch::prefix, option_poll_response},
    {"pi=", OptionMatch::prefix, option_poll_interval},
    {"cd=", OptionMatch::prefix, option_connect_delay},
    {"filter=", OptionMatch::prefix, option_filter},
    {"pcf=", OptionMatch::prefix, option_prefix_file},
    {"scf=", OptionMatch::prefix, option_suffix_file},
    {"pcs=", OptionMatch::prefix, option_prefix_string},
    {"scs=", OptionMatch::prefix, option_suffix_string},
    {"service=", OptionMatch::prefix, option_service},
    {"phyport=", OptionMatch::prefix, option_phyport},
    {"text=enable", OptionMatch::exact, option_text_mode},
    {"retry=", OptionMatch::prefix, option_retry},
};

// The spool directory gives qensend nothing but the spooler's lock file.
int lock_file_step(const char* key) {
  FixedText<1024> value;
  int r = get_string(key, value);
  if (r == -2 || (r > 0 && !sender.spooling.format("%s/lock", value.c_str()))) {
    refuse_value(key);
    return -1;
  }
  return 0;
}

const PrintcapRow qensend_keys[] = {
    {"_n=", address_step},         {"_p=", server_port_step},
    {"_pp=", printer_port_step},   {"_s=", service_step},
    {"sd=", lock_file_step},       {"_post", pause_step},  // with "sh"
    {"_lognm=", log_name_step},    {"_f=", filter_step},
    {"_fp=", filter_parms_step},   {"_pcs=", prefix_string_step},
    {"_scs=", suffix_string_step}, {"_pcf=", prefix_file_step},
    {"_scf=", suffix_file_step},   {"_ld=", keep_log_step},
    {"_q=", no_queue_step},        {"_cd=", connect_delay_step},
    {"_retry=", retry_step},       {"_text=", data_mode_step},
    {"_terse=", terse_step},       {"_tc=", completion_step},
    {"_ps=", poll_string_step},    {"_pt=", poll_trigger_step},
    {"_pi=", poll_interval_step},  {"_pr=", poll_response_step},
    {"_dd=", delay_trigger_step},  {"_ackwait=", ack_wait_step},
};
const PrintcapPart qensend_printcap[] = {
    {qensend_keys, sizeof qensend_keys / sizeof qensend_keys[0]}};

}  // namespace

const BuildProfile build_profile = {
    .program = "qensend",
    .revision = "QENSEND_REVISION",
    .version = "2.0.0",
    .name_prefix = "QEN",
    .fallback_log = "/tmp/QENlog",
    .options = qensend_options,
    .option_count = sizeof qensend_options / sizeof qensend_options[0],
    .flags = korsend_flags,
    .flag_count = korsend_flag_count,
    .printcap_keys = qensend_printcap,
    .printcap_key_count = 1,
    .banner = nullptr,
    .banner_every_queued_run = false,
    .remove_banner = false,
    .control_file_line = false,
    .close_data_after_poll = false,
};
