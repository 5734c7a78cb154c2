/*
 * Matches command-line options against tables, prints help from the same rows, and converts option
 * text to numbers or bytes. A row's arg decides both whether a value is required and how help
 * shows the option. The two converters print nothing and leave reporting to their caller.
 */
#include "simulator/sim_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Returns 0 when no row has the key, so another table can be tried, and -1 once an error has been
// printed.
int sim_take_option(const SimOptionTable& table, const char* key, const char* value) {
  for (int i = 0; i < table.count; ++i) {
    const SimOption& row = table.rows[i];
    if (strcmp(key, row.key) != 0) continue;
    // A null arg marks a flag; take runs only if the value's presence fits the row.
    bool ok = row.arg == nullptr ? value == nullptr && row.take(nullptr)
                                 : value != nullptr && row.take(value);
    if (ok) return 1;
    if (row.bad != nullptr)
      fprintf(stderr, "korsim: %s\n", row.bad);
    else if (row.arg == nullptr)
      fprintf(stderr, "korsim: --%s takes no value\n", row.key);
    else
      fprintf(stderr, "korsim: --%s=%s: bad value (see --help)\n", row.key, row.arg);
    return -1;
  }
  return 0;
}

void sim_print_options(FILE* out, const SimOptionTable& table) {
  constexpr int column = 24;
  fputs(table.heading, out);
  for (int i = 0; i < table.count; ++i) {
    const SimOption& row = table.rows[i];
    char head[48];
    if (row.arg != nullptr)
      snprintf(head, sizeof head, "--%s=%s", row.key, row.arg);
    else
      snprintf(head, sizeof head, "--%s", row.key);
    // A name too long for its column gets a line of its own.
    if (strlen(head) > column)
      fprintf(out, "  %s\n  %-*s  ", head, column, "");
    else
      fprintf(out, "  %-*s  ", column, head);
    for (const char* p = row.help; *p != '\0'; ++p) {
      fputc(*p, out);
      // Continuation lines get 2 + 24 + 2 = 28 spaces to stay under the help column.
      if (*p == '\n') fprintf(out, "  %-*s  ", column, "");
    }
    fputc('\n', out);
  }
  if (table.footer != nullptr) fputs(table.footer, out);
}

bool sim_number(const char* text, long lo, long hi, int base, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol signals overflow through errno and does not clear it on success. out changes only when
  // every check passes.
  errno = 0;
  long n = strtol(text, &end, base);
  if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  out = n;
  return true;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The returned length matters because \x00 stores a NUL inside the result. On -1, out may hold
// unterminated partial output.
long sim_decode(const char* text, char* out, std::size_t cap) {
  std::size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '\\') {
      ++p;
      switch (*p) {
        case 'r':
          c = '\r';
          break;
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'f':
          c = '\f';
          break;
        case 'e':
          c = 0x1B;
          break;
        case 's':
          c = ' ';
          break;
        case '\\':
          c = '\\';
          break;
        case 'x': {
          int hi = hex_digit(p[1]);
          // The second digit is read only after a valid first, so text ending early is not
          // overrun; \x1B gives 1 * 16 + 11 = 27.
          int lo = hi < 0 ? -1 : hex_digit(p[2]);
          if (lo < 0) return -1;
          c = static_cast<char>(hi * 16 + lo);
          p += 2;
          break;
        }
        default:
          // Also catches a trailing backslash, before the loop could step past the terminator.
          return -1;
      }
    }
    // Keeps one byte for the terminator: cap 4 holds three characters.
    if (n + 1 >= cap) return -1;
    out[n++] = c;
  }
  out[n] = '\0';
  return static_cast<long>(n);
}
