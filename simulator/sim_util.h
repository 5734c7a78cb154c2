// korsim's options and the readers of their values.
//
// Every part of korsim (the common settings and each service) lists its
// options as rows of a table. The main program offers each "--key[=value]"
// argument to the tables in turn, and --help prints every table, so an
// option and its help text cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdio>

struct SimOption {
  const char* key;   // the option's name, without "--"
  const char* arg;   // what its value looks like ("N", "TEXT"); nullptr: a flag without value
  const char* help;  // what it does, lines separated by "\n"
  bool (*take)(const char* value);  // stores the value; false: a bad value
  const char* bad = nullptr;        // message for a bad or missing value;
                                    // nullptr: "--key=ARG: bad value (see --help)"
};

struct SimOptionTable {
  const char* heading;  // printed before the rows, each line ended
  const SimOption* rows;
  int count;
  const char* footer = nullptr;  // printed after the rows, each line ended; may be nullptr
};

// Finds key among the rows and takes value (null without "="): 1 taken;
// 0 not this table's; -1 a bad value, a value given to a flag or a value
// missing, after a line on standard error.
int sim_take_option(const SimOptionTable& table, const char* key, const char* value);

// Writes the heading, one entry per row ("--key=ARG" and its help, in two
// columns) and the footer.
void sim_print_options(FILE* out, const SimOptionTable& table);

// A whole decimal (base 10) or C-style (base 0) number within lo..hi.
bool sim_number(const char* text, long lo, long hi, int base, long& out);

// Decodes \r \n \t \f \e \s (blank) \\ and \xHH of text into out (room cap,
// a NUL kept after the bytes). The byte count, or -1 for a bad escape or a
// text too long for out.
long sim_decode(const char* text, char* out, std::size_t cap);
