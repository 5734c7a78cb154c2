#include "sender/settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sender/log.h"
#include "sender/options.h"
#include "sender/outcome.h"
#include "sender/printcap.h"
#include "sender/spool.h"
#include "sender/state.h"
#include "transport/transport.h"

namespace {

// The value inet_addr gives for text that is not an address; here it also marks an address not yet
// found.
constexpr uint32_t no_address = 0xffffffffu;

// The printer being looked up, for the address step's look-up of its name.
const char* printer_name = "";

using Value = char[256];

// "_pcs=" and its kin: the printcap's value replaces the option's, and an
// absent key empties the setting.
template <auto Field>
int replace_text(const char* key) {
  Value v;
  if (read_key(key, v) == -2) return -1;
  // An absent key gets here too, with v holding empty text, and that is how it clears the setting.
  if ((sender.*Field).assign(v)) return 0;
  refuse_value(key);
  return -1;
}

// A value the entry gives is handed to store; one that does not fit (store
// false) is refused and the lookup fails. An absent or empty key changes
// nothing.
int store_value(const char* key, bool (*store)(const char* value)) {
  Value v;
  int r = read_key(key, v);
  if (r == -2) return -1;
  if (r <= 0 || store(v)) return 0;
  refuse_value(key);
  return -1;
}

// Wraps a field's assign in a plain function, so that store_value can take it as a pointer; false
// means the text did not fit.
template <auto Field>
bool assign_text(const char* v) {
  return (sender.*Field).assign(v);
}

// Polling strings: only when the command line left the setting empty.
template <auto Field>
int default_text(const char* key) {
  if (!(sender.*Field).empty()) return 0;
  return store_value(key, assign_text<Field>);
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

// A value other than "keep" is logged and changes nothing; the lookup goes on.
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

// Any value other than "enabled" switches the flag off, even if it was on before; an absent or
// empty key leaves it alone.
template <auto Field>
void enabled_flag(const char* v) {
  sender.*Field = strcmp(v, "enabled") == 0 ? 1 : 0;
}

template <auto Field>
void number(const char* v) {
  sender.*Field = decimal_value(v);
}

// The entry counts retries while max_connects counts connections, so "_retry=4" stores 5. The sum
// is made in a wider type, so that 2147483647 is capped instead of overflowing.
void retries(const char* v) {
  // Not mapped like "retry=": n + 1 = 0 later becomes the default.
  long long n = static_cast<long long>(decimal_value(v)) + 1;
  sender.max_connects = static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n);
}

void terse(const char* v) {
  if (strcmp(v, "disable") == 0) sender.verbose = 1;
}

// Works the other way round from its key's wording: "disable" clears trust_complete, which makes
// the run open the extra connection at its end.
void completion_check(const char* v) {
  if (strcmp(v, "disable") == 0)
    sender.trust_complete = 0;
  else
    logprintf("         Bad termination connect flag in printcap\n");
}

int banner_type_again(const char* key) {
  return store_value(key, assign_text<&SenderState::ban_type>);
}

// "disable" refers to text mode, and so selects binary.
void data_mode(const char* v) {
  if (strcmp(v, "disable") == 0)
    sender.binary_data = 1;
  else if (strcmp(v, "enable") == 0)
    sender.binary_data = 0;
  else
    logprintf("         Bad text flag in printcap\n");
}

// The key passed in is not used; spool_directory_settings does all the reading for this row.
int spool_block(const char*) { return spool_directory_settings(); }

// Ports are kept in network byte order, which is how the queue request copies them; code that
// prints them converts back.
template <auto Field>
void port(const char* v) {
  sender.*Field = htons(static_cast<uint16_t>(decimal_value(v)));
}

// The printcap's "_lognm=": the open log gets the new name as a second link,
// then loses the old one, so logging goes on into the same stream. false
// when the name does not fit; a rename that fails is logged.
bool rename_log(const char* path) {
  FixedText<80> name;
  if (!name.assign(path)) return false;
  // link fails if the new name exists, so a file left under that name is removed first.
  unlink(name.c_str());
  if (link(sender.logfile.c_str(), name.c_str()) < 0) {
    logprintf("         log rename failed\n");
    return true;
  }
  // Reached only once the second link exists, so the log is never without a name.
  leave_first_log_name();
  sender.logfile = name;
  logprintf("         log file renamed to %s\n", name.c_str());
  return true;
}

// Serves success as well as failure: once the entry has been found, get_server_info returns
// through here so that pcfp is closed.
int fail(int status) {
  if (sender.pcfp != nullptr) fclose(sender.pcfp);
  sender.pcfp = nullptr;
  return status;
}

}  // namespace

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
  // An absent key and text that is not an address both leave no_address, and both go on to the
  // look-up. That look-up uses the printer's name, not the text found under the key.
  if (sender.target_address != no_address) return 0;
  // The printer's own name, where the transport can look names up.
  if (lookup_host(printer_name, &sender.target_address) == 0) {
    logprintf("         Printer name %s resolved by system call\n", printer_name);
    return 0;
  }
  write_error("could not resolve printer name and no IP in printcap");
  return -1;
}

int server_port_step(const char* key) {
  // Port 0 counts as not given. If the key is absent as well, the port stays 0 and the step still
  // succeeds.
  if (sender.target_tport != 0) {
    logprintf("         Server port passed, ignoring printcap\n");
    return 0;
  }
  return switch_key<port<&SenderState::target_tport>>(key);
}

int printer_port_step(const char* key) {
  if (sender.target_pport != 0) {
    logprintf("         Physical port passed, ignoring printcap\n");
    return 0;
  }
  return switch_key<port<&SenderState::target_pport>>(key);
}

int service_step(const char* key) {
  if (!sender.target_service.empty()) {
    logprintf("         Service name passed, ignoring printcap\n");
    return 0;
  }
  return store_value(key, assign_text<&SenderState::target_service>);
}

int log_name_step(const char* key) {
  // A nonzero special_log keeps the log under its present name, and the key is not even read.
  if (sender.special_log != 0) return 0;
  return store_value(key, rename_log);
}

int filter_step(const char* key) {
  if (!sender.filter_name.empty()) {
    logprintf("         Filter parameter passed, ignoring printcap\n");
    return 0;
  }
  return store_value(key, assign_text<&SenderState::filter_name>);
}

int prefix_string_step(const char* key) { return replace_text<&SenderState::poll_pcs>(key); }
int suffix_string_step(const char* key) { return replace_text<&SenderState::poll_scs>(key); }
int prefix_file_step(const char* key) { return replace_text<&SenderState::poll_pcf>(key); }
int suffix_file_step(const char* key) { return replace_text<&SenderState::poll_scf>(key); }
int keep_log_step(const char* key) { return switch_key<keep_log>(key); }
int no_queue_step(const char* key) { return switch_key<no_queue>(key); }
int connect_delay_step(const char* key) {
  return switch_key<number<&SenderState::connection_delay>>(key);
}
int retry_step(const char* key) { return switch_key<retries>(key); }
int data_mode_step(const char* key) {
  return sender.binary_parm != 0 ? 0 : switch_key<data_mode>(key);
}
int terse_step(const char* key) { return switch_key<terse>(key); }
int completion_step(const char* key) { return switch_key<completion_check>(key); }
int ack_wait_step(const char* key) { return switch_key<number<&SenderState::ack_wait>>(key); }
int poll_string_step(const char* key) { return default_text<&SenderState::poll_string>(key); }
int poll_trigger_step(const char* key) { return default_text<&SenderState::poll_trigger>(key); }
int poll_interval_step(const char* key) {
  return sender.poll_interval != 0 ? 0 : switch_key<number<&SenderState::poll_interval>>(key);
}
int poll_response_step(const char* key) { return default_text<&SenderState::poll_response>(key); }
int delay_trigger_step(const char* key) { return default_text<&SenderState::delay_trigger>(key); }

namespace {

const PrintcapRow head[] = {
    {"_n=", address_step},
    {"_p=", server_port_step},
    {"_pp=", printer_port_step},
    {"_s=", service_step},
    {"_lognm=", log_name_step},
    {"_f=", filter_step},
    {"_pcs=", prefix_string_step},
    {"_scs=", suffix_string_step},
    {"_pcf=", prefix_file_step},
    {"_scf=", suffix_file_step},
    {"_type=", replace_text<&SenderState::ban_type>},
    {"_ident=", replace_text<&SenderState::brand>},
    {"_ld=", keep_log_step},
    {"_q=", no_queue_step},
    {"_ban=", switch_key<enabled_flag<&SenderState::local_ban>>},
    {"_rsa=", switch_key<enabled_flag<&SenderState::local_rsa>>},
    {"_duplex=", switch_key<enabled_flag<&SenderState::duplex>>},
    {"_tray=", switch_key<number<&SenderState::tray_index>>},
};
const PrintcapRow job_tray[] = {
    {"_deftray=", switch_key<number<&SenderState::dtray_index>>},
};
const PrintcapRow tail[] = {
    {"_type=", banner_type_again}, {"_cd=", connect_delay_step}, {"_retry=", retry_step},
    {"_text=", data_mode_step},    {"_terse=", terse_step},      {"_tc=", completion_step},
    {"_ps=", poll_string_step},    {"_pt=", poll_trigger_step},  {"_pi=", poll_interval_step},
    {"_pr=", poll_response_step},  {"_dd=", delay_trigger_step}, {"_ackwait=", ack_wait_step},
    {"sd=", spool_block},  // with "_post", "sh" and "_fp="
};

// The count is deduced from the array, so adding a row to a table needs no other change.
template <std::size_t N>
constexpr PrintcapPart part(const PrintcapRow (&rows)[N]) {
  return {rows, static_cast<int>(N)};
}

}  // namespace

// The count below is written by hand and has to match the number of parts listed here.
const PrintcapPart korsend_printcap_keys[] = {part(head), part(job_tray), part(tail)};
const int korsend_printcap_keys_count = 3;
const PrintcapPart korsend_42_printcap_keys[] = {part(head), part(tail)};
const int korsend_42_printcap_keys_count = 2;

int get_server_info(const char* printer, const PrintcapPart* parts, int part_count) {
  printer_name = printer;
  FixedText<256> search;
  // Printer "lp1" gives the search text "lp=lp1". A name too long for either text is refused
  // before anything is looked up.
  if (!search.format("lp=%s", printer) || !sender.banner_printer.format(" %s\n", printer)) {
    refuse_value("printer name");
    return -1;
  }
  logstamped("Printer Name is %s\n", search.c_str());
  logflush();

  if (sender.do_cap == 0) {
    logprintf("         Printcap search disabled\n");
    logflush();
    // A leading digit suggests a dotted address. A name like "4thfloor" fails that conversion and
    // goes on to the host look-up.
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
  for (int p = 0; p < part_count; ++p) {
    const PrintcapPart& part = parts[p];
    for (int i = 0; i < part.count; ++i)
      if (part.rows[i].step(part.rows[i].key) < 0) return fail(-1);
  }
  logflush();
  return fail(0);
}
