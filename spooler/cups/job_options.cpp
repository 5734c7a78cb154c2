/*
 * Walks the list once, pair by pair, and unquotes every value it passes, wanted or not. Text
 * inside a quoted value is therefore never taken for an option: in "a='x sender=y' sender=z",
 * sender gives z.
 */
#include "spooler/cups/job_options.h"

#include <cstring>

int option_value(const char* options, const char* name, FixedText<256>& out, char separator) {
  out.clear();
  std::size_t name_len = strlen(name);
  const char* p = options;
  while (*p != '\0') {
    while (*p == ' ' || *p == separator) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '=' && *p != ' ' && *p != separator) ++p;
    bool wanted =
        static_cast<std::size_t>(p - start) == name_len && strncmp(start, name, name_len) == 0;
    if (*p != '=') continue;  // a bare name: a boolean option
    ++p;
    // The value runs to the first blank outside quotes; quotes and escapes
    // are taken away.
    std::size_t n = 0;
    bool fits = true;
    char quote = '\0';
    for (; *p != '\0'; ++p) {
      char c = *p;
      if (quote == '\0' && (c == ' ' || c == separator)) break;
      // Works inside quotes too, and the escaped character skips the quote tests; a backslash
      // ending the list is kept.
      if (c == '\\' && p[1] != '\0') {
        c = *++p;
      } else if (quote == '\0' && (c == '\'' || c == '"')) {
        quote = c;
        continue;
      } else if (c == quote) {
        quote = '\0';
        continue;
      }
      if (n + 1 < sizeof out.buf)
        out.buf[n++] = c;
      else
        fits = false;
    }
    if (wanted) {
      out.buf[fits ? n : 0] = '\0';
      return fits ? 1 : -1;
    }
  }
  // Values of other options were unquoted into out as well, so their remains must go.
  out.clear();
  return 0;
}
