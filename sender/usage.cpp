#include "sender/usage.h"

#include "common/usage.h"
#include "sender/options.h"
#include "sender/profile.h"

namespace {

const char sender_details[] =
    "Sends one print job, read from standard input, to the print server that\n"
    "the printcap entry of printer names. The print spooler runs it once per job.\n"
    "Exit status: 0 sent, 1 not delivered, 2 bad arguments or settings.\n"
    "Manual pages: korsend(8), qensend(8), kor-printcap(5).\n";

// The flags and option keys of this build's tables, in the order they are tried.
void print_words(FILE* out) {
  fputs("Flags:  ", out);
  for (int i = 0; i < build_profile.flag_count; ++i)
    fprintf(out, " -%s", build_profile.flags[i].word);
  fputs("\nOptions:", out);
  // "Options:" and the indent of a continuation line are both 8 characters wide, so counting
  // starts at 8 in either case.
  int column = 8;
  for (int i = 0; i < build_profile.option_count; ++i) {
    const OptionRow& row = build_profile.options[i];
    const char* word = row.match == OptionMatch::digit ? "PORT" : row.key;
    // Tested before the word is printed, so a word may start at column 64 and run past it, but is
    // not split.
    if (column > 64) {
      fputs("\n        ", out);
      column = 8;
    }
    // fprintf returns the characters written, including the space: a four-letter word adds 5.
    column += fprintf(out, " %s", word);
  }
  fputs("\n", out);
}

UsageText sender_usage() {
  return {build_profile.program, build_profile.version,
          "printer job-id [option ...] [-fp parameter ...]", sender_details, print_words};
}

}  // namespace

void answer_sender_help(int argc, char** argv) {
  answer_help_or_version(argc, argv, sender_usage());
}

void print_sender_usage_line(FILE* out) { print_usage_line(out, sender_usage()); }
