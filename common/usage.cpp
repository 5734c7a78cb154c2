/*
 * Prints usage, help and version text from a program's UsageText. answer_help_or_version() hands a
 * lone --help or --version to the printing functions, which end in finish_stdout() and so do not
 * return; take_no_arguments() tries that first and rejects whatever arguments are left.
 */
#include "common/usage.h"

#include <cstdlib>
#include <cstring>

#ifndef KOR_VERSION
#error "the build defines KOR_VERSION"
#endif

const char* suite_version() { return KOR_VERSION; }

void print_usage_line(FILE* out, const UsageText& u, const char* name) {
  // An empty synopsis gets no gap, so the line has no trailing space.
  const char* gap = u.synopsis[0] != '\0' ? " " : "";
  fprintf(out, "usage: %s%s%s\n", name != nullptr ? name : u.program, gap, u.synopsis);
}

namespace {

[[noreturn]] void finish_stdout(const char* program) {
  // Flushing before exit() brings out a buffered write failure while the status can still be 1;
  // ferror() catches one from an earlier write.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write to standard output\n", program);
    exit(1);
  }
  exit(0);
}

}  // namespace

void print_help_and_exit(const UsageText& u) {
  print_usage_line(stdout, u);
  if (u.details != nullptr) fputs(u.details, stdout);
  if (u.print_more != nullptr) u.print_more(stdout);
  finish_stdout(u.program);
}

void print_version_and_exit(const UsageText& u) {
  if (u.revision != nullptr)
    printf("%s %s (kor %s)\n", u.program, u.revision, suite_version());
  else
    printf("%s (kor %s)\n", u.program, suite_version());
  finish_stdout(u.program);
}

void answer_help_or_version(int argc, char** argv, const UsageText& u) {
  if (argc != 2 || argv[1] == nullptr) return;
  if (strcmp(argv[1], "--help") == 0) print_help_and_exit(u);
  if (strcmp(argv[1], "--version") == 0) print_version_and_exit(u);
}

void take_no_arguments(int argc, char** argv, const UsageText& u) {
  answer_help_or_version(argc, argv, u);
  if (argc <= 1) return;
  print_usage_line(stderr, u);
  exit(2);
}
