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

using Value = char[256];

// "_pcs=" and its kin: the printcap's value replaces the option's, and an
// absent key empties the setting.
template <auto Field>
int replace_text(const char* key) {
  Value v;
  if (read_key(key, v) == -2) return -1;
  if ((sender.*Field).assign(v)) return 0;
  refuse_value(key);
  return -1;
}

// Polling strings: only when the command line left the setting empty.
template <auto Field>
int default_text(const char* key) {
  if (!(sender.*Field).empty()) return 0;
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r <= 0 || (sender.*Field).assign(v)) return 0;
  refuse_value(key);
  return -1;
}

// A switch: apply is called with the value when the key is non-empty.
template <void (*Apply)(const char* value)>
int switch_key(const char* key) {
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r > 0) Apply(v);
  return 0;
}

void keep_log(const char* v) {
  if (strcmp(v, "keep") == 0)
    sender.killlog = 0;
  else
    logprintf("         Bad log disposal printcap entry\n");
}

void no_queue(const char* v) {
  if (strcmp(v, "disable") == 0)
    sender.do_queue = 0;
  else
    logprintf("         Bad queuing printcap entry\n");
}

template <auto Field>
void enabled_flag(const char* v) {
  sender.*Field = strcmp(v, "enabled") == 0 ? 1 : 0;
}

template <auto Field>
void number(const char* v) {
  sender.*Field = decimal_value(v);
}

void retries(const char* v) {
  // Not mapped like "retry=": n + 1 = 0 later becomes the default.
  long long n = static_cast<long long>(decimal_value(v)) + 1;
  sender.max_connects = static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n);
}

void terse(const char* v) {
  if (strcmp(v, "disable") == 0) sender.verbose = 1;
}

void completion_check(const char* v) {
  if (strcmp(v, "disable") == 0)
    sender.trust_complete = 0;
  else
    logprintf("         Bad termination connect flag in printcap\n");
}

int banner_type_again(const char* key) {
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r <= 0 || sender.ban_type.assign(v)) return 0;
  refuse_value(key);
  return -1;
}

int data_mode(const char* key) {
  if (sender.binary_parm != 0) return 0;
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r <= 0) return 0;
  if (strcmp(v, "disable") == 0)
    sender.binary_data = 1;
  else if (strcmp(v, "enable") == 0)
    sender.binary_data = 0;
  else
    logprintf("         Bad text flag in printcap\n");
  return 0;
}

int poll_interval(const char* key) {
  if (sender.poll_interval != 0) return 0;
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r > 0) sender.poll_interval = decimal_value(v);
  return 0;
}

int spool_block(const char*) { return spool_directory_settings(); }

uint16_t port_value(const char* v) { return htons(static_cast<uint16_t>(decimal_value(v))); }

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

int fail(int status) {
  if (sender.pcfp != nullptr) fclose(sender.pcfp);
  sender.pcfp = nullptr;
  return status;
}

}  // namespace

void refuse_value(const char* what) {
  FixedText<64> msg;
  msg.format("value too long for %s", what);
  write_error(msg.c_str());
}

int read_key(const char* key, char (&value)[256]) {
  int r = get_string(key, value, sizeof value);
  if (r == -2) refuse_value(key);
  return r;
}

int address_step(const char* key) {
  sender.target_address = no_address;
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r > 0) sender.target_address = kor::inet_addr(v);
  if (sender.target_address != no_address) return 0;
  // The printer's own name, where the transport can look names up.
  const char* printer = sender.banner_printer.c_str() + 1;
  FixedText<256> name;
  name.assign(printer, strcspn(printer, "\n"));
  if (lookup_host(name.c_str(), &sender.target_address) == 0) {
    logprintf("         Printer name %s resolved by system call\n", name.c_str());
    return 0;
  }
  write_error("could not resolve printer name and no IP in printcap");
  return -1;
}

int server_port_step(const char* key) {
  if (sender.target_tport != 0) {
    logprintf("         Server port passed, ignoring printcap\n");
    return 0;
  }
  Value v;
  int r = read_key(key, v);
  if (r > 0) sender.target_tport = port_value(v);
  return r == -2 ? -1 : 0;
}

int printer_port_step(const char* key) {
  if (sender.target_pport != 0) {
    logprintf("         Physical port passed, ignoring printcap\n");
    return 0;
  }
  Value v;
  int r = read_key(key, v);
  if (r > 0) sender.target_pport = port_value(v);
  return r == -2 ? -1 : 0;
}

int service_step(const char* key) {
  if (!sender.target_service.empty()) {
    logprintf("         Service name passed, ignoring printcap\n");
    return 0;
  }
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r <= 0 || sender.target_service.assign(v)) return 0;
  refuse_value(key);
  return -1;
}

int log_name_step(const char* key) {
  if (sender.special_log != 0) return 0;
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r <= 0 || rename_log(v) == 0) return 0;
  refuse_value(key);
  return -1;
}

int filter_step(const char* key) {
  if (!sender.filter_name.empty()) {
    logprintf("         Filter parameter passed, ignoring printcap\n");
    return 0;
  }
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r <= 0 || sender.filter_name.assign(v)) return 0;
  refuse_value(key);
  return -1;
}

const PrintcapRow korsend_printcap_keys[] = {
    {"_n=", address_step},
    {"_p=", server_port_step},
    {"_pp=", printer_port_step},
    {"_s=", service_step},
    {"_lognm=", log_name_step},
    {"_f=", filter_step},
    {"_pcs=", replace_text<&SenderState::poll_pcs>},
    {"_scs=", replace_text<&SenderState::poll_scs>},
    {"_pcf=", replace_text<&SenderState::poll_pcf>},
    {"_scf=", replace_text<&SenderState::poll_scf>},
    {"_type=", replace_text<&SenderState::ban_type>},
    {"_ident=", replace_text<&SenderState::brand>},
    {"_ld=", switch_key<keep_log>},
    {"_q=", switch_key<no_queue>},
    {"_ban=", switch_key<enabled_flag<&SenderState::local_ban>>},
    {"_rsa=", switch_key<enabled_flag<&SenderState::local_rsa>>},
    {"_duplex=", switch_key<enabled_flag<&SenderState::duplex>>},
    {"_tray=", switch_key<number<&SenderState::tray_index>>},
    {"_deftray=", switch_key<number<&SenderState::dtray_index>>},
    {"_type=", banner_type_again},
    {"_cd=", switch_key<number<&SenderState::connection_delay>>},
    {"_retry=", switch_key<retries>},
    {"_text=", data_mode},
    {"_terse=", switch_key<terse>},
    {"_tc=", switch_key<completion_check>},
    {"_ps=", default_text<&SenderState::poll_string>},
    {"_pt=", default_text<&SenderState::poll_trigger>},
    {"_pi=", poll_interval},
    {"_pr=", default_text<&SenderState::poll_response>},
    {"_dd=", default_text<&SenderState::delay_trigger>},
    {"sd=", spool_block},  // with "_post", "sh" and "_fp="
};
const int korsend_printcap_key_count = sizeof korsend_printcap_keys / sizeof korsend_printcap_keys[0];

int get_server_info(const char* printer) {
  FixedText<256> search;
  if (!search.format("lp=%s", printer) || !sender.banner_printer.format(" %s\n", printer)) {
    refuse_value("printer name");
    return -1;
  }
  logstamped("Printer Name is %s\n", search.c_str());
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
  for (int i = 0; i < build_profile.printcap_key_count; ++i) {
    const PrintcapRow& row = build_profile.printcap_keys[i];
    if (row.step(row.key) < 0) return fail(-1);
  }
  logflush();
  return fail(0);
}
