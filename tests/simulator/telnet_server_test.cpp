// The console's telnet server side, byte by byte: what is left as text,
// what is answered, and how the console echoes.
#include "simulator/telnet_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// One-byte strings rather than chars, so that + joins them into whole byte sequences in the tests
// below.
const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe",
                  SB = "\xfa", SE = "\xf0";
const std::string ECHO = "\x01", SGA = "\x03", TTYPE = "\x18", NAWS = "\x1f";

// What one run of feed() collected, over all its bytes.
struct Taken {
  std::string text;     // data bytes, erase results as '<' (char) and '^' (line)
  std::string replies;  // every answer, in order
};

// Feeds bytes one at a time to a console that has sent its opening.
Taken feed(TelnetServer& t, const std::string& bytes) {
  Taken out;
  for (char b : bytes) {
    // A fresh reply for each byte, so an answer already collected is not counted again.
    TelnetReply reply;
    // The cast matters where plain char is signed: byte 255 would otherwise arrive as a negative
    // number.
    int r = telnet_take(t, static_cast<unsigned char>(b), reply);
    // Only results from 0 up are data. The erase results must lie below 0, or they would add a
    // stray byte here besides their mark.
    if (r >= 0) out.text += static_cast<char>(r);
    if (r == telnet_erase_char) out.text += '<';
    if (r == telnet_erase_line) out.text += '^';
    out.replies.append(reply.bytes, reply.len);
  }
  return out;
}

// Gives each caller a console of its own with its offers outstanding. The opening is three
// requests of 3 bytes and a sub-negotiation of 6, so 15 in all.
TelnetServer opened() {
  TelnetServer t;
  char opening[16];
  EXPECT_EQ(telnet_open(t, opening, sizeof opening), 15u);
  EXPECT_EQ(std::string(opening, 15), IAC + WILL + ECHO + IAC + WILL + SGA + IAC + DO + TTYPE +
                                          IAC + SB + TTYPE + "\x01" + IAC + SE);
  return t;
}

// Every case starts from opened(), so its input must itself bring about any earlier state it
// needs. "And on again" first refuses ECHO without an answer, then turns it on, answered by WILL,
// and the repeated DO changes nothing and gets no second WILL.
TEST(TelnetServer, CommandsLeaveTheTextAndAreAnswered) {
  struct {
    const char* name;
    std::string in, text, replies;
    // The echo mode after the last byte. In these cases it follows the client's latest word on
    // ECHO: lines while there is none, typing after DO, none after DONT.
    TelnetEcho echo;
  } cases[] = {
      {"a client that never negotiates", "show\r", "show\r", "", TelnetEcho::lines},
      {"answers to the console's own offers are not answered",
       IAC + DO + ECHO + IAC + DO + SGA + IAC + WILL + TTYPE + "lo\r\0"s, "lo\r\0"s, "",
       TelnetEcho::typing},
      {"a terminal type sub-negotiation is skipped whole",
       IAC + SB + TTYPE + "\0xterm"s + IAC + SE + "show", "show", "", TelnetEcho::lines},
      {"an IAC IAC inside a sub-negotiation does not end it",
       IAC + SB + TTYPE + IAC + IAC + "x" + IAC + SE + "a", "a", "", TelnetEcho::lines},
      {"other offers of the client are refused", IAC + WILL + NAWS + IAC + WILL + NAWS + "x", "x",
       IAC + DONT + NAWS + IAC + DONT + NAWS, TelnetEcho::lines},
      {"requests the console does not do are refused", IAC + DO + NAWS + "x", "x",
       IAC + WONT + NAWS, TelnetEcho::lines},
      {"a refusal of an offer is not answered",
       IAC + DONT + ECHO + IAC + WONT + TTYPE + IAC + WONT + NAWS, "", "", TelnetEcho::none},
      {"switching an agreed option off is confirmed", IAC + DO + ECHO + IAC + DONT + ECHO, "",
       IAC + WONT + ECHO, TelnetEcho::none},
      {"and on again", IAC + DONT + ECHO + IAC + DO + ECHO + IAC + DO + ECHO, "", IAC + WILL + ECHO,
       TelnetEcho::typing},
      {"the client's terminal type, once refused, may come back",
       IAC + WONT + TTYPE + IAC + WILL + TTYPE + IAC + WONT + TTYPE, "",
       IAC + DO + TTYPE + IAC + DONT + TTYPE, TelnetEcho::lines},
      {"IAC IAC is the data byte 255", "a" + IAC + IAC + "b",
       "a\xff"
       "b",
       "", TelnetEcho::lines},
      {"other commands are dropped, erase commands reported",
       "a" + IAC + "\xf1" + IAC + "\xf9" + IAC + "\xf4" + IAC + SE + "b" + IAC + "\xf7" + IAC +
           "\xf8",
       "ab<^", "", TelnetEcho::lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetServer t = opened();
    Taken got = feed(t, c.in);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.replies, c.replies);
    EXPECT_EQ(telnet_echo(t), c.echo);
  }
}

// What a telnet client sends on connecting, cut at every place: the state
// left by the first piece takes the second apart as if it were one.
TEST(TelnetServer, ACommandSplitAnywhereIsTakenTheSame) {
  // The s suffix keeps the zero byte in the literal; without it the string would end there.
  const std::string stream = IAC + DO + ECHO + IAC + WILL + NAWS + IAC + SB + TTYPE + "\0XTERM"s +
                             IAC + SE + "sh" + IAC + IAC + "ow\r\n";
  TelnetServer whole = opened();
  Taken expected = feed(whole, stream);
  // The uncut run is held to fixed values first, so the cut runs are not compared with a wrong
  // result.
  EXPECT_EQ(expected.text, "sh\xffow\r\n");
  EXPECT_EQ(expected.replies, IAC + DONT + NAWS);
  // From 1 to size - 1, so neither piece is ever empty.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    TelnetServer t = opened();
    Taken first = feed(t, stream.substr(0, cut));
    Taken second = feed(t, stream.substr(cut));
    EXPECT_EQ(first.text + second.text, expected.text);
    EXPECT_EQ(first.replies + second.replies, expected.replies);
  }
}

// 8 bytes cannot hold the opening of 15, and the length returned is then 0, not the size of a
// part.
TEST(TelnetServer, OpeningNeedsRoom) {
  TelnetServer t;
  char small[8];
  EXPECT_EQ(telnet_open(t, small, sizeof small), 0u);
}

}  // namespace
