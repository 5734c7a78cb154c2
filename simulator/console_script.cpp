/*
 * Reads a console script into an array of steps, one per line, and turns text into a printable
 * escaped form. The loader cleans each line and hands it to the step parser, which cuts it in
 * place at the first space. The first bad line ends the load with -1, leaving the steps before it
 * counted.
 */
#include "simulator/console_script.h"
#include "simulator/sim_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static int parse_step(char* line, ScriptStep& step) {
  char* rest = strchr(line, ' ');
  const char* arg = "";
  if (rest != nullptr) {
    *rest = '\0';
    arg = rest + 1;
  }
  if (strcmp(line, "send") == 0 || strcmp(line, "expect") == 0) {
    step.kind = line[0] == 's' ? ScriptStep::send : ScriptStep::expect;
    long n = sim_decode(arg, step.text, sizeof step.text);
    if (n < 0) return -1;
    // The decoded length is kept because it cannot be recovered with strlen if the text holds a
    // zero byte.
    step.len = static_cast<std::size_t>(n);
    return 0;
  }
  step.text[0] = '\0';
  step.len = 0;
  if (strcmp(line, "pause") == 0) {
    char* end = nullptr;
    long ms = strtol(arg, &end, 10);
    // The test of *arg is needed because strtol gives 0 for an empty argument and leaves end at
    // the terminator, so a bare "pause" would pass.
    if (*arg == '\0' || *end != '\0' || ms < 0 || ms > 60000) return -1;
    step.kind = ScriptStep::pause;
    // For a pause, len carries milliseconds instead of a text length: "pause 250" stores 250.
    step.len = static_cast<std::size_t>(ms);
    return 0;
  }
  if (strcmp(line, "silent") == 0 && *arg == '\0') {
    step.kind = ScriptStep::silent;
    return 0;
  }
  if (strcmp(line, "close") == 0 && *arg == '\0') {
    step.kind = ScriptStep::close;
    return 0;
  }
  return -1;
}

int load_script(const char* path, ConsoleScript& script) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "korsim: cannot read console script %s\n", path);
    return -1;
  }
  char line[600];
  int number = 0;
  script.count = 0;
  int result = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    ++number;
    std::size_t n = strlen(line);
    // The 600 bytes hold 598 characters, the newline and the terminator. A missing newline is
    // accepted only at end of file; elsewhere it means the line did not fit.
    if (n > 0 && line[n - 1] == '\n')
      line[--n] = '\0';
    else if (!feof(f)) {
      fprintf(stderr, "korsim: console script %s:%d: line too long\n", path, number);
      result = -1;
      break;
    }
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    if (n == 0 || line[0] == '#') continue;
    // Tested before parsing, so the array is not overrun; blank and comment lines after the last
    // allowed step still pass.
    if (script.count == ConsoleScript::max_steps) {
      fprintf(stderr, "korsim: console script %s: more than %d steps\n", path,
              ConsoleScript::max_steps);
      result = -1;
      break;
    }
    if (parse_step(line, script.steps[script.count]) < 0) {
      fprintf(stderr, "korsim: console script %s:%d: bad step\n", path, number);
      result = -1;
      break;
    }
    // Counted only after a successful parse, so a half-filled step stays outside count.
    ++script.count;
  }
  fclose(f);
  return result;
}

void script_escape(const char* text, FixedText<1024>& out) {
  out.clear();
  char piece[8];
  // Reading as unsigned char keeps bytes above 127 positive, so byte 0xE9 becomes \xe9 with two
  // digits and fits piece.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned c = *p;
    if (c == '\r')
      snprintf(piece, sizeof piece, "\\r");
    else if (c == '\n')
      snprintf(piece, sizeof piece, "\\n");
    else if (c == '\\' || c == '"')
      snprintf(piece, sizeof piece, "\\%c", c);
    else if (c < 32 || c > 126)
      snprintf(piece, sizeof piece, "\\x%02x", c);
    else
      snprintf(piece, sizeof piece, "%c", c);
    if (!out.append(piece)) return;
  }
}
