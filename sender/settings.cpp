#include "sender/settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sender/options.h"
#include "sender/outcome.h"
#include "sender/phases.h"
#include "sender/printcap.h"
#include "sender/profile.h"
#include "sender/state.h"
#include "transport/transport.h"

namespace {

constexpr uint32_t no_address = 0xffffffffu;

// Switch and polling values pass through a work buffer of this size.
using WorkBuffer = FixedText<256>;

// "_pcs=" and its kin: the printcap's value replaces the option's, and an
// absent key empties the setting.
template <auto Field>
int replace_text(int, const char* value) {
  return (sender.*Field).assign(value) ? 0 : -1;
}

// Polling strings: only when the command line left the setting empty.
template <auto Field>
int default_text(int result, const char* value) {
  if (!(sender.*Field).empty() || result <= 0) return 0;
  return (sender.*Field).assign(value) ? 0 : -1;
}

int keep_log(int result, const char* value) {
  if (result <= 0) return 0;
  if (strcmp(value, "keep") == 0)
    sender.killlog = 0;
  else
    logprintf("         Bad log disposal printcap entry\n");
  return 0;
}

int no_queue(int result, const char* value) {
  if (result <= 0) return 0;
  if (strcmp(value, "disable") == 0)
    sender.do_queue = 0;
  else
    logprintf("         Bad queuing printcap entry\n");
  return 0;
}

template <auto Field>
int enabled_flag(int result, const char* value) {
  if (result > 0) sender.*Field = strcmp(value, "enabled") == 0 ? 1 : 0;
  return 0;
}

template <auto Field>
int number(int result, const char* value) {
  if (result > 0) sender.*Field = decimal_value(value);
  return 0;
}

int banner_type_again(int result, const char* value) {
  if (result <= 0) return 0;
  return sender.ban_type.assign(value) ? 0 : -1;
}

int retries(int result, const char* value) {
  // Not mapped like "retry=": n + 1 = 0 later becomes the default.
  if (result > 0) {
    long long n = static_cast<long long>(decimal_value(value)) + 1;
    sender.max_connects = static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n);
  }
  return 0;
}

int data_mode(int result, const char* value) {
  if (sender.binary_parm != 0 || result <= 0) return 0;
  if (strcmp(value, "disable") == 0)
    sender.binary_data = 1;
  else if (strcmp(value, "enable") == 0)
    sender.binary_data = 0;
  else
    logprintf("         Bad text flag in printcap\n");
  return 0;
}

int terse(int result, const char* value) {
  if (result > 0 && strcmp(value, "disable") == 0) sender.verbose = 1;
  return 0;
}

int completion_check(int result, const char* value) {
  if (result <= 0) return 0;
  if (strcmp(value, "disable") == 0)
    sender.trust_complete = 0;
  else
    logprintf("         Bad termination connect flag in printcap\n");
  return 0;
}

int poll_interval(int result, const char* value) {
  if (sender.poll_interval == 0 && result > 0) sender.poll_interval = decimal_value(value);
  return 0;
}

void refuse_value(const char* key) {
  FixedText<64> msg;
  msg.format("value too long for %s", key);
  write_error(msg.c_str());
}

// Reads one key into the work buffer. -1 from get_string and an over-long
// value both come back as "absent" for the caller, the latter after the
// refusal has been logged (and *too_long set).
int read_key(const char* key, WorkBuffer& value, bool* too_long) {
  int r = get_string(key, value);
  if (r == -2) {
    refuse_value(key);
    *too_long = true;
    return -1;
  }
  return r;
}

int fail(int status) {
  if (sender.pcfp != nullptr) fclose(sender.pcfp);
  sender.pcfp = nullptr;
  return status;
}

// The printcap's "_lognm=": the open log gets the new name as a second link,
// then loses the old one, so logging goes on into the same stream.
int rename_log(const char* path) {
  FixedText<80> name;
  if (!name.assign(path)) return -1;
  unlink(name.c_str());
  if (link(sender.logfile.c_str(), name.c_str()) < 0) {
    logprintf("         log rename failed\n");
    return 0;
  }
  unlink(sender.logfile.c_str());
  sender.logfile = name;
  logprintf("         log file renamed to %s\n", name.c_str());
  return 0;
}

}  // namespace

const PrintcapRow korsend_printcap_keys[] = {
    {"_pcs=", replace_text<&SenderState::poll_pcs>},
    {"_scs=", replace_text<&SenderState::poll_scs>},
    {"_pcf=", replace_text<&SenderState::poll_pcf>},
    {"_scf=", replace_text<&SenderState::poll_scf>},
    {"_type=", replace_text<&SenderState::ban_type>},
    {"_ident=", replace_text<&SenderState::brand>},
    {"_ld=", keep_log},
    {"_q=", no_queue},
    {"_ban=", enabled_flag<&SenderState::local_ban>},
    {"_rsa=", enabled_flag<&SenderState::local_rsa>},
    {"_duplex=", enabled_flag<&SenderState::duplex>},
    {"_tray=", number<&SenderState::tray_index>},
    {"_deftray=", number<&SenderState::dtray_index>},
    {"_type=", banner_type_again},
    {"_cd=", number<&SenderState::connection_delay>},
    {"_retry=", retries},
    {"_text=", data_mode},
    {"_terse=", terse},
    {"_tc=", completion_check},
    {"_ps=", default_text<&SenderState::poll_string>},
    {"_pt=", default_text<&SenderState::poll_trigger>},
    {"_pi=", poll_interval},
    {"_pr=", default_text<&SenderState::poll_response>},
    {"_dd=", default_text<&SenderState::delay_trigger>},
};
const int korsend_printcap_key_count = sizeof korsend_printcap_keys / sizeof korsend_printcap_keys[0];

int get_server_info(const char* printer) {
  FixedText<256> search;
  if (!search.format("lp=%s", printer)) {
    refuse_value("printer name");
    return -1;
  }
  logstamped("Printer Name is %s\n", search.c_str());
  if (!sender.banner_printer.format(" %s\n", printer)) {
    refuse_value("printer name");
    return -1;
  }
  logflush();

  if (sender.do_cap == 0) {
    logprintf("         Printcap search disabled\n");
    logflush();
    if (isdigit(static_cast<unsigned char>(printer[0]))) {
      sender.target_address = kor::inet_addr(printer);
      if (sender.target_address != no_address) return 0;
    }
    if (lookup_host(printer, &sender.target_address) == 0) return 0;
    write_error("could not resolve host name");
    exit(EXIT_SETUP_FAILED);
  }

  if (find_printcap_entry(search.c_str()) < 0) {
    write_error("No printcap entry for device");
    return -1;
  }

  bool too_long = false;
  WorkBuffer value;

  sender.target_address = no_address;
  if (read_key("_n=", value, &too_long) > 0) sender.target_address = kor::inet_addr(value.c_str());
  if (too_long) return fail(-1);
  if (sender.target_address == no_address) {
    if (lookup_host(printer, &sender.target_address) == 0) {
      logprintf("         Printer name %s resolved by system call\n", printer);
    } else {
      write_error("could not resolve printer name and no IP in printcap");
      return fail(-1);
    }
  }

  if (sender.target_tport != 0) {
    logprintf("         Server port passed, ignoring printcap\n");
  } else if (read_key("_p=", value, &too_long) > 0) {
    sender.target_tport = htons(static_cast<uint16_t>(decimal_value(value.c_str())));
  }
  if (sender.target_pport != 0) {
    logprintf("         Physical port passed, ignoring printcap\n");
  } else if (read_key("_pp=", value, &too_long) > 0) {
    sender.target_pport = htons(static_cast<uint16_t>(decimal_value(value.c_str())));
  }
  if (!sender.target_service.empty()) {
    logprintf("         Service name passed, ignoring printcap\n");
  } else if (read_key("_s=", value, &too_long) > 0 && !sender.target_service.assign(value.c_str())) {
    refuse_value("_s=");
    return fail(-1);
  }
  if (too_long) return fail(-1);

  if (sender.special_log == 0 && read_key("_lognm=", value, &too_long) > 0 &&
      rename_log(value.c_str()) < 0) {
    refuse_value("_lognm=");
    return fail(-1);
  }
  if (sender.filter_name.empty()) {
    if (read_key("_f=", value, &too_long) > 0 && !sender.filter_name.assign(value.c_str())) {
      refuse_value("_f=");
      return fail(-1);
    }
  } else {
    logprintf("         Filter parameter passed, ignoring printcap\n");
  }
  if (too_long) return fail(-1);

  for (int i = 0; i < build_profile.printcap_key_count; ++i) {
    const PrintcapRow& row = build_profile.printcap_keys[i];
    int r = read_key(row.key, value, &too_long);
    if (too_long) return fail(-1);
    if (row.apply(r, r > 0 ? value.c_str() : "") < 0) {
      refuse_value(row.key);
      return fail(-1);
    }
  }

  if (spool_directory_settings() < 0) return fail(-1);

  logflush();
  return fail(0);
}
