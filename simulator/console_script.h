// Dialogue scripts for korsim's console.
//
// A script is a text file, one step a line; "#" starts a comment line and
// empty lines are skipped:
//   send TEXT     send TEXT; \r \n \t \e \\ \s (a space) and \xHH stand for
//                 their bytes, so trailing spaces and telnet bytes can be written
//   expect TEXT   wait for the client's next line (its line end not counted);
//                 a different line is reported, and the script goes on
//   pause MS      wait MS milliseconds
//   silent        say nothing more and read until the client goes
//   close         end the session
// After the last step the built-in dialogue carries on as if at "Local> ",
// which the script is expected to have shown.
#pragma once

#include <cstddef>

#include "common/fixed_text.h"

struct ScriptStep {
  enum Kind { send, expect, pause, silent, close } kind;
  char text[256];   // send: the bytes; expect: the line (NUL-terminated)
  std::size_t len;  // send: byte count; pause: milliseconds
};

struct ConsoleScript {
  static constexpr int max_steps = 128;
  ScriptStep steps[max_steps];
  int count = 0;
};

// Reads the script in path. 0: done; -1: unreadable or a bad line (a message
// naming the line is written to standard error).
int load_script(const char* path, ConsoleScript& script);

// Writes text into out with line ends, control bytes, quotes and bytes above
// 126 as escapes, cut to fit; for event lines.
void script_escape(const char* text, FixedText<1024>& out);
