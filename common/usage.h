// --help and --version, answered the same way by every program of the suite.
//
// A program hands its usage text to answer_help_or_version first thing in
// main, before it opens, binds or logs anything:
//   - exactly one argument, "--help": the usage line, the details and what
//     print_more writes go to standard output, and the process exits 0;
//   - exactly one argument, "--version": "<program> <revision> (kor <v>)\n"
//     (or "<program> (kor <v>)\n" without a revision of its own) goes to
//     standard output, and the process exits 0;
//   - anything else: nothing happens and the call returns.
// When standard output cannot take the text, a line on standard error says
// so and the exit status is 1. Nothing else is written, opened or started.
#pragma once

#include <cstdio>

struct UsageText {
  const char* program;   // name shown in the usage line and by --version
  const char* revision;  // the program's own revision ("4.3"), or nullptr
  const char* synopsis;  // what follows the name in the usage line, no line end
  const char* details;   // the rest of --help, each line ended; may be nullptr
  // Writes more of --help after details (say, from an option table); may be
  // nullptr.
  void (*print_more)(FILE* out) = nullptr;
};

// The suite's version, from the build ("1.0.0").
const char* suite_version();

// Writes "usage: <name> <synopsis>\n" to out; name is u.program when null.
void print_usage_line(FILE* out, const UsageText& u, const char* name = nullptr);

// See the top of this file: returns only when argv asks for neither.
void answer_help_or_version(int argc, char** argv, const UsageText& u);

// What a lone --help and --version do, for a program that also takes them
// among other arguments: print as above, then exit 0 (1 when the text could
// not be written).
[[noreturn]] void print_help_and_exit(const UsageText& u);
[[noreturn]] void print_version_and_exit(const UsageText& u);

// For a program that takes no arguments: answers a lone --help or --version
// as above; any other argument gets the usage line on standard error and
// exit status 2. Returns only when there are no arguments.
void take_no_arguments(int argc, char** argv, const UsageText& u);
