// The sender's --help, --version and usage line, for the build it is linked
// into: its name and revision, the option keys and flags of its own tables.
#pragma once

#include <cstdio>

// Answers a lone "--help" or "--version" and exits 0; otherwise returns.
void answer_sender_help(int argc, char** argv);

// "usage: <program> printer job-id [option ...] [-fp parameter ...]\n".
void print_sender_usage_line(FILE* out);
