// The sender's command line: korsend <printer> <job-id> [option ...] [-fp <parameter> ...]
//
// Parsing runs before the log exists and never reports anything: unknown
// flags and options are ignored. A value that does not fit its field is not
// stored; its key is remembered in sender.overlong_key for the run to report.
#pragma once

enum class OptionMatch {
  prefix,  // the argument begins with the key; the rest is the value
  exact,   // the argument equals the key
  digit,   // the argument begins with a decimal digit; the whole argument is the value
};

struct OptionRow {
  const char* key;
  OptionMatch match;
  int (*apply)(const char* value);  // 0: stored; -1: the value does not fit its field
};

struct FlagRow {
  const char* word;  // the text after "-"
  void (*apply)();
};

// The option tables: the current revision's, and the earlier revisions'
// (the same options and a decimal digit argument for the server's TCP port).
extern const OptionRow* const korsend_options;
extern const int korsend_options_count;
extern const OptionRow* const korsend_42_options;
extern const int korsend_42_options_count;
extern const FlagRow korsend_flags[];
extern const int korsend_flag_count;

// Option actions that other builds' tables share. Each returns 0, or -1 when
// the value does not fit its field.
int option_log_dir(const char* value);        // "log="
int option_log_name(const char* value);       // "lognm="
int option_delay_trigger(const char* value);  // "dd="
int option_poll_trigger(const char* value);   // "pt="
int option_poll_string(const char* value);    // "ps="
int option_poll_response(const char* value);  // "pr="
int option_poll_interval(const char* value);  // "pi="
int option_connect_delay(const char* value);  // "cd="
int option_filter(const char* value);         // "filter="
int option_prefix_file(const char* value);    // "pcf="
int option_suffix_file(const char* value);    // "scf="
int option_prefix_string(const char* value);  // "pcs="
int option_suffix_string(const char* value);  // "scs="
int option_service(const char* value);        // "service="
int option_phyport(const char* value);        // "phyport="
int option_text_mode(const char* value);      // "text=enabled"
int option_retry(const char* value);          // "retry="
int option_server_port(const char* value);    // a decimal digit argument

// Applies one flag (the text after "-") from the build's flags. Returns -1
// for "fp" (the filter parameters follow), 0 for every other text, known or
// not.
int get_flag_argument(const char* word, const FlagRow* flags, int flag_count);

// Parses argv[first..argc-1] as options, flags and the "-fp" tail, with the
// build's option rows (tried in order) and flags.
void parse_options(int argc, char** argv, int first, const OptionRow* options, int option_count,
                   const FlagRow* flags, int flag_count);

// Reads a decimal integer the way atoi does (leading blanks, sign, digits;
// anything else ends it, no digits give 0), saturating instead of overflowing.
int decimal_value(const char* text);
