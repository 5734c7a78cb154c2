/*
 * Turns the command line into settings in the global sender state, which the rest of the run
 * reads. parse_options walks the arguments once: one that starts with "-" is looked up in the flag
 * table, the others are tried against the option rows, and the matching row's function stores the
 * value. The tables and their counts come in as parameters, so builds can accept different words
 * with the same parser. Nothing is printed or logged here; a refused value leaves its key in
 * sender.overlong_key.
 */
#include "sender/options.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstring>

#include "sender/state.h"

int decimal_value(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // The cap is one above INT_MAX so that "-2147483648" still negates to INT_MIN, while a
    // positive value that high is cut to INT_MAX below. Capping at each digit also keeps v * 10
    // from overflowing, however long the number is.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

namespace {

// Text options: the value is stored whole or not at all.
template <auto Field>
int set_text(const char* value) {
  return (sender.*Field).assign(value) ? 0 : -1;
}

int set_banner(const char*) {
  sender.local_ban = 1;
  return 0;
}

int set_rsa(const char*) {
  sender.local_rsa = 1;
  return 0;
}

void flag_no_queue() { sender.do_queue = 0; }
void flag_keep_log() { sender.killlog = 0; }
// Shares both fields with option_text_mode, which clears binary_data instead, so whichever comes
// later on the command line decides it.
void flag_binary() {
  sender.binary_data = 1;
  sender.binary_parm = 1;
}
void flag_terse() { sender.verbose = 1; }
void flag_check_completion() { sender.trust_complete = 0; }
void flag_hexdump() { sender.hexdump = 1; }
void flag_no_printcap() { sender.do_cap = 0; }
// Empty on purpose: the row lets "fp" match in the table, and get_flag_argument then reports it by
// its return value.
void flag_filter_parms() {}

}  // namespace

// The suffix text counts 14 characters, so with an 80-byte buffer a directory of 65 passes and one
// of 66 is refused. On refusal log_dir_given stays unset, and open_log builds the base name from
// the built-in directory.
int option_log_dir(const char* value) {
  // The directory must leave room for "/KORXXXXXX" and ".log" in 80 bytes.
  if (strlen(value) + strlen("/KORXXXXXX.log") >= sizeof sender.logfile.buf) return -1;
  if (set_text<&SenderState::file_template>(value) < 0) return -1;
  sender.log_dir_given = 1;
  return 0;
}

// special_log is set after the name is stored, because open_log then takes logfile as it stands
// instead of deriving "<base>.log".
int option_log_name(const char* value) {
  if (!sender.logfile.assign(value)) return -1;
  sender.special_log = 1;
  return 0;
}

// Cannot fail: decimal_value saturates, and text without digits, as in "pi=abc", gives 0.
int option_poll_interval(const char* value) {
  sender.poll_interval = decimal_value(value);
  return 0;
}

int option_connect_delay(const char* value) {
  sender.connection_delay = decimal_value(value);
  return 0;
}

int option_filter(const char* value) {
  sender.filter_option = 1;
  return set_text<&SenderState::filter_name>(value);
}

// Kept in network byte order, as is target_tport; convert with ntohs before printing or comparing.
int option_phyport(const char* value) {
  sender.target_pport = htons(static_cast<uint16_t>(decimal_value(value)));
  return 0;
}

int option_text_mode(const char*) {
  sender.binary_data = 0;
  sender.binary_parm = 1;
  return 0;
}

// Counts the first attempt too: "retry=3" gives 4 and "retry=0" gives 1, while a negative number
// gives -1. The sum is made in long long so that INT_MAX plus one does not overflow before it is
// cut back.
int option_retry(const char* value) {
  long long n = static_cast<long long>(decimal_value(value)) + 1;
  sender.max_connects = n <= 0 ? -1 : static_cast<int>(n > INT_MAX ? INT_MAX : n);
  return 0;
}

int option_delay_trigger(const char* v) { return set_text<&SenderState::delay_trigger>(v); }
int option_poll_trigger(const char* v) { return set_text<&SenderState::poll_trigger>(v); }
int option_poll_string(const char* v) { return set_text<&SenderState::poll_string>(v); }
int option_poll_response(const char* v) { return set_text<&SenderState::poll_response>(v); }
int option_prefix_file(const char* v) { return set_text<&SenderState::poll_pcf>(v); }
int option_suffix_file(const char* v) { return set_text<&SenderState::poll_scf>(v); }
int option_prefix_string(const char* v) { return set_text<&SenderState::poll_pcs>(v); }
int option_suffix_string(const char* v) { return set_text<&SenderState::poll_scs>(v); }
int option_service(const char* v) { return set_text<&SenderState::target_service>(v); }

int option_server_port(const char* value) {
  sender.target_tport = htons(static_cast<uint16_t>(decimal_value(value)));
  return 0;
}

// The current revision's options are all rows but the last; the earlier
// revisions take the last one too.
static const OptionRow all_options[] = {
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
    {"ident=", OptionMatch::prefix, set_text<&SenderState::brand>},
    {"pcs=", OptionMatch::prefix, option_prefix_string},
    {"scs=", OptionMatch::prefix, option_suffix_string},
    {"ban=enabled", OptionMatch::exact, set_banner},
    {"rsa=enabled", OptionMatch::exact, set_rsa},
    {"type=", OptionMatch::prefix, set_text<&SenderState::ban_type>},
    {"service=", OptionMatch::prefix, option_service},
    {"phyport=", OptionMatch::prefix, option_phyport},
    {"text=enabled", OptionMatch::exact, option_text_mode},
    {"retry=", OptionMatch::prefix, option_retry},
    {"0", OptionMatch::digit, option_server_port},
};
const OptionRow* const korsend_42_options = all_options;
const int korsend_42_options_count = sizeof all_options / sizeof all_options[0];
const OptionRow* const korsend_options = all_options;
// Dropping one from the count hides the digit row, so that row must stay last and new options go
// above it.
const int korsend_options_count = korsend_42_options_count - 1;

const FlagRow korsend_flags[] = {
    {"q", flag_no_queue},      {"ld", flag_keep_log},         {"text", flag_binary},
    {"terse", flag_terse},     {"tc", flag_check_completion}, {"hex", flag_hexdump},
    {"fp", flag_filter_parms}, {"pc", flag_no_printcap},
};
const int korsend_flag_count = sizeof korsend_flags / sizeof korsend_flags[0];

// The word must match whole. Without an "fp" row in flags, "-fp" is ignored like an unknown flag
// and the arguments after it are parsed as usual.
int get_flag_argument(const char* word, const FlagRow* flags, int flag_count) {
  for (int i = 0; i < flag_count; ++i) {
    const FlagRow& f = flags[i];
    if (strcmp(word, f.word) != 0) continue;
    f.apply();
    return strcmp(word, "fp") == 0 ? -1 : 0;
  }
  return 0;
}

// The first matching row ends the search, so at most one action runs per argument. A null value
// means no match; an exact row therefore passes "" and "service=" passes an empty but non-null
// text.
static void apply_option(const char* arg, const OptionRow* options, int option_count) {
  for (int i = 0; i < option_count; ++i) {
    const OptionRow& o = options[i];
    const char* value = nullptr;
    switch (o.match) {
      case OptionMatch::prefix:
        if (strncmp(arg, o.key, strlen(o.key)) == 0) value = arg + strlen(o.key);
        break;
      case OptionMatch::exact:
        if (strcmp(arg, o.key) == 0) value = "";
        break;
      case OptionMatch::digit:
        if (isdigit(static_cast<unsigned char>(arg[0]))) value = arg;
        break;
    }
    if (value == nullptr) continue;
    // Keeps the first refused key: if "ps=" and then "pr=" are too long, "ps=" remains. Parsing
    // goes on either way.
    if (o.apply(value) < 0 && sender.overlong_key.empty()) sender.overlong_key.assign(o.key);
    return;
  }
}

// Each parameter costs its length plus one against a budget of 256; once less
// than 2 would remain, that parameter and all later ones are dropped, so the
// result always fits filter_parms.
static void collect_filter_parms(int argc, char** argv, int first) {
  long budget = 256;
  // Points into the caller's argv without copying, so argv must outlive its use. filter_argc
  // counts the kept parameters, matching the text in filter_parms.
  sender.filter_argv = argv + first;
  sender.filter_argc = 0;
  for (int i = first; i < argc; ++i) {
    budget -= static_cast<long>(strlen(argv[i])) + 1;
    // Tested before appending: a first parameter of 253 characters leaves 2 and is kept, one of
    // 254 leaves 1 and is dropped.
    if (budget < 2) break;
    sender.filter_parms.append(" ");
    sender.filter_parms.append(argv[i]);
    ++sender.filter_argc;
  }
}

void parse_options(int argc, char** argv, int first, const OptionRow* options, int option_count,
                   const FlagRow* flags, int flag_count) {
  for (int i = first; i < argc; ++i) {
    const char* arg = argv[i];
    // Looks at the argument's first character, so "retry=-1" is still an option.
    if (arg[0] == '-') {
      if (get_flag_argument(arg + 1, flags, flag_count) < 0) {
        // Everything after "-fp" belongs to the filter, even words that look like options or
        // flags, hence the return. With "-fp" last, the list is simply empty.
        collect_filter_parms(argc, argv, i + 1);
        return;
      }
    } else {
      apply_option(arg, options, option_count);
    }
  }
}
