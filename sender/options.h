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

// The current revision's option and flag tables.
extern const OptionRow korsend_options[];
extern const int korsend_option_count;
extern const FlagRow korsend_flags[];
extern const int korsend_flag_count;

// Applies one flag (the text after "-"). Returns -1 for "fp" (the filter
// parameters follow), 0 for every other text, known or not.
int get_flag_argument(const char* word);

// Parses argv[first..argc-1] as options, flags and the "-fp" tail.
void parse_options(int argc, char** argv, int first);

// Reads a decimal integer the way atoi does (leading blanks, sign, digits;
// anything else ends it, no digits give 0), saturating instead of overflowing.
int decimal_value(const char* text);
