// The telnet filter, one byte at a time.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"

namespace {

// Feeds bytes to parse() and follows the filter's position in cs.lstate, which carries over from
// one call to the next. A result of 1 means the byte is text to keep, 0 that it was swallowed. The
// first test sets the state by hand for each row; the others start in state 1, where plain text
// passes, and let the calls lead on from there.
struct Transition {
  int state;
  int byte;
  int next;
  int result;
};

// Every row of the filter's table, with the edges of each byte range.
const Transition transitions[] = {
    {1, 0, 1, 1},    {1, 'a', 1, 1}, {1, 254, 1, 1}, {1, 255, 2, 0},  {2, 0, 1, 1},
    {2, 'x', 1, 1},  {2, 239, 1, 1}, {2, 240, 1, 1}, {2, 241, 1, 0},  {2, 246, 1, 0},
    {2, 249, 1, 0},  {2, 250, 4, 0}, {2, 251, 3, 0}, {2, 252, 3, 0},  {2, 253, 3, 0},
    {2, 254, 3, 0},  {2, 255, 1, 1}, {3, 1, 1, 0},   {3, 255, 1, 0},  {3, 0, 1, 0},
    {4, 5, 5, 0},    {4, 24, 8, 0},  {4, 255, 8, 0}, {5, 1, 6, 0},    {5, 2, 8, 0},
    {6, 255, 7, 0},  {6, 0, 8, 0},   {7, 240, 1, 0}, {7, 1, 8, 0},    {7, 255, 8, 0},
    {8, 255, 10, 0}, {8, 240, 8, 0}, {8, 'q', 8, 0}, {10, 240, 1, 0}, {10, 255, 8, 0},
    {10, 0, 8, 0},   {9, 'a', 1, 1}, {9, 255, 1, 1}, {0, 255, 1, 1},  {11, 7, 1, 1},
    {-3, 'z', 1, 1},
};

TEST(TelnetFilter, EveryTransition) {
  for (const Transition& t : transitions) {
    // Setting the state for each row keeps the rows independent, so one wrong transition cannot
    // spoil the next.
    cs.lstate = t.state;
    EXPECT_EQ(parse(t.byte), t.result) << "state " << t.state << " byte " << t.byte;
    EXPECT_EQ(cs.lstate, t.next) << "state " << t.state << " byte " << t.byte;
  }
}

TEST(TelnetFilter, BytesCompareUnsigned) {
  cs.lstate = 1;
  // Where char is signed this argument is -1, yet it must act as 255 and lead from state 1 to 2.
  EXPECT_EQ(parse(static_cast<char>(0xFF)), 0);
  EXPECT_EQ(cs.lstate, 2);
  EXPECT_EQ(parse(static_cast<char>(0xFB)), 0);
  EXPECT_EQ(cs.lstate, 3);
}

// Runs a whole stream through the filter byte by byte; the text kept.
std::string filtered(const std::string& stream) {
  cs.lstate = 1;
  std::string kept;
  for (char c : stream)
    if (parse(static_cast<unsigned char>(c)) == 1) kept += c;
  return kept;
}

struct StreamCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(TelnetFilter, Streams) {
  // The literals are split because a hex escape takes in every hex digit after it: "\x01b" would
  // be one escape. In the sub-negotiation with a doubled IAC the states run 2, 4, 8, 10, 8, so the
  // following 0xF0 is still data.
  const StreamCase cases[] = {
      {"option commands",
       "a\xff\xfd\x01"
       "b\xff\xfb\x03"
       "c\xff\xfc\x18\xff\xfe\x1f"
       "d",
       "abcd"},
      {"terminal type sub-negotiation", "x\xff\xfa\x18\x01\xff\xf0y", "xy"},
      {"sub-negotiation 5 1", "x\xff\xfa\x05\x01\xff\xf0y", "xy"},
      {"data inside sub-negotiation", "x\xff\xfa\x05\x02hello\xf0\xff\xf0y", "xy"},
      {"doubled IAC in sub-negotiation does not end it", "x\xff\xfa\x18\xff\xff\xf0z\xff\xf0y",
       "xy"},
      {"doubled IAC",
       "a\xff\xff"
       "b",
       "a\xff"
       "b"},
      {"SE outside a sub-negotiation",
       "a\xff\xf0"
       "b",
       "a\xf0"
       "b"},
      {"short commands",
       "a\xff\xf1\xff\xf9\xff\xf4"
       "b",
       "ab"},
      {"IAC then text byte",
       "a\xff"
       "Zb",
       "aZb"},
  };
  for (const StreamCase& c : cases) EXPECT_EQ(filtered(c.in), c.out) << c.what;
}

}  // namespace
