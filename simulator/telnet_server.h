// The server side of a telnet connection, as the console speaks it: the
// client's commands are taken out of the bytes it sends and its option
// requests are answered, so that what is left is the text typed.
//
// The console offers to echo (ECHO) and to suppress go-ahead (SGA) and asks
// for the terminal type (TTYPE); every other option either side proposes is
// refused. A request for a state an option is already in is not answered,
// so no two telnets can loop. Sub-negotiations (IAC SB ... IAC SE) are
// skipped whole, IAC IAC is the data byte 255, IAC EC and IAC EL erase, every
// other command is dropped. The state lasts for the connection: a command
// split between two reads is taken apart as if it came in one.
#pragma once

#include <cstddef>

namespace telnet {
constexpr unsigned char iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250,
                        ec = 247, el = 248, se = 240;
constexpr unsigned char echo = 1, sga = 3, ttype = 24;
}  // namespace telnet

struct TelnetServer {
  int state = 0;                // where the last byte left a command
  unsigned char verb = 0;       // WILL, WONT, DO or DONT waiting for its option
  unsigned char us[256] = {};   // the console's side of each option: off, on, asked
  unsigned char him[256] = {};  // the client's side
};

// What one byte needs sent back: at most one answer of three bytes.
struct TelnetReply {
  char bytes[3];
  std::size_t len = 0;
};

// Results of telnet_take other than a data byte.
constexpr int telnet_command = -1;     // the byte belongs to a command
constexpr int telnet_erase_char = -2;  // IAC EC
constexpr int telnet_erase_line = -3;  // IAC EL

// The console's opening: its offers and the terminal-type request, marked
// as asked in t. Writes them to out (room bytes, 15 are needed); the count.
std::size_t telnet_open(TelnetServer& t, char* out, std::size_t room);

// Takes one byte from the client: the data byte (0 to 255), or one of the
// results above. reply gets the answer to send now, if any.
int telnet_take(TelnetServer& t, unsigned char byte, TelnetReply& reply);

// How the console should echo what the client types: the client agreed that
// the console echoes (each character as it comes), it refused (no echo: it
// echoes itself), or it never answered, as a console client that does not
// negotiate (the whole line once it has come).
enum class TelnetEcho { typing, none, lines };
TelnetEcho telnet_echo(const TelnetServer& t);
