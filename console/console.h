// The console client: korcon (sockets) and qencon (transport interface).
//
// The client talks to a print server's remote console in lock-step: wait for
// a prompt, take one line from the terminal or a script file, send it, wait
// for the next prompt. Both builds share every source here except the one
// that makes the connection (conn.h).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>

#include "common/fixed_text.h"

constexpr std::size_t line_cap = 1024;        // a line to send, or a server line kept
constexpr std::size_t script_name_cap = 128;  // a script file name typed after the escape
constexpr int terminal_timer = 5;             // seconds of console silence allowed while typing
constexpr int script_timer = 30;              // ... while a script file feeds the input

// Connect request of the transport-interface build: where the server's
// address record is and how long it is (no options, no user data).
struct CallBlock {
  sockaddr_in* addr;
  unsigned len;
  unsigned maxlen;
};

struct ConsoleState {
  int skw = 0;                        // connection to the console
  int fdr = 0;                        // script file just opened, not yet the input
  FILE* fdw = nullptr;                // trace file, or none
  int inp = 0;                        // where lines come from: 0 the terminal, else a script file
  FixedText<256> hostname;            // the server argument as given
  FixedText<1024> filename;           // the -f argument
  FixedText<1024> tfile;              // the -t argument
  int portnum = 2048;                 // console port
  int lstate = 1;                     // telnet filter state, kept across reads
  int timer = terminal_timer;         // prompt time-out in seconds
  char escape = 0x1D;                 // control-]: asks for a new script file
  int echof = 1;                      // last prompt wait: 0 command, 1 password-type, -1 time-out,
                                      // -2 connection ended
  volatile sig_atomic_t catcher = 0;  // 1 while the alarm handler is installed and unfired
  int last_prompt = 1;                // 1 "Local> ", 2 "# " or "Password> "
  sockaddr_in servr{};                // server address, network byte order
  char buf[line_cap] = {};            // the line about to be sent
  const hostent* hp = nullptr;        // name lookup result (sockets build)
  CallBlock callblk{};                // connect request (transport-interface build)

  const char* progname = "korcon";          // the program's name as invoked
  volatile sig_atomic_t echo_switched = 0;  // 1 while we hold the terminal's echo off
  volatile sig_atomic_t asking = 0;         // 1 while the time-out question waits for a reply
  volatile sig_atomic_t interrupted = 0;    // the interrupt key answered that question
};

extern ConsoleState cs;

// Never printed: marks the binary for the system's "what" command.
extern const char id_string[];

// --- session (session.cpp) ---

// Runs a whole session from the command line; ends only through exit.
[[noreturn]] int console_main(int argc, char** argv);
// Connects to cs.servr and holds the session as cs is set up; ends only
// through exit.
[[noreturn]] void run_session();
// Reads the command line into cs; exits 1 on a missing value, a bad server,
// an unopenable -f file or a bad escape definition. 0 when done.
int scan_arguments(int argc, char** argv);
// One character makes it the escape; "^" and one character is accepted and
// changes nothing; anything else ends the run with code 1.
void set_escape(const char* text);
// Sends text one byte per write. 1: all sent; -1: a write failed (rest unsent).
int pr(const char* text);
// Flushes the trace, gives the terminal its echo back and exits with code, or
// with 6 when the last prompt was a password-type one. Does not return.
[[noreturn]] void clean_then_exit(int code);
// Copies count bytes from source to destination (they may overlap).
void qen_bcopy(const void* source, void* destination, std::size_t count);

// --- prompt watcher (prompt.cpp) ---

// Installs snooz_alarm when catcher is 0, then arms the alarm (0 cancels).
void qen_alarm(unsigned seconds);
// The alarm handler: only clears catcher, which tells the wait it rang.
void snooz_alarm(int);
// Telnet filter over cs.lstate. 1: byte is text; 0: part of a telnet command.
int parse(int byte);
// A line as far as the watcher keeps it. A line longer than the buffer goes
// to the trace in pieces; only the start of a line can be a prompt.
struct WatchLine {
  char text[line_cap] = {};
  std::size_t len = 0;
  bool continued = false;  // the line's start has already left the buffer
  unsigned char skip = 0;  // line-end byte to drop if it comes next
};
// Takes one byte of the console's output through the telnet filter: shows
// its text on standard output and the trace, line by line. 0: the byte ends
// a "Local> " prompt; 1: a "# " or "Password> " prompt; -1: no prompt yet.
int watch_byte(WatchLine& line, unsigned char c);
// Shows server output until a prompt. 0: "Local> "; 1: "# " or "Password> ";
// -1: cs.timer seconds without a byte; -2: the stream ended or the read failed.
int lookforprompt();

// --- script feeder (script.cpp) ---

// Fills buf with the next line to send, ending "\r" and NUL. 1: a line;
// 0: the terminal's input has ended. A longer line is cut to fit.
int getline(char (&buf)[line_cap]);
// Asks for a script file name and opens it into cs.fdr. 1: opened; 0: not.
int get_and_open();

// --- terminal echo (terminal.cpp) ---

// Switches the terminal's echo off. 0: done or stdin is no terminal; -1: failed.
int echo_off();
// Gives back the echo switched off by echo_off; safe in a signal handler.
// 0: done or nothing to give back; -1: failed.
int echo_restore();
// Makes the interrupt, quit, hang-up and termination signals give the echo
// back before they end the process.
void guard_terminal();
// Shows the time-out question on standard error; from then on the interrupt
// key answers it (read_timeout_reply gives 3).
void ask_timeout_question();
// Reads the reply to the time-out question. The first byte of the reply
// line, 3 when the interrupt key was pressed, -1 when the input has ended.
int read_timeout_reply();
