// The prompt watcher against bytes written into a socket pair.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "console/console.h"
#include "console_harness.h"

namespace {

// The code under test reads one end of the pair through cs.skw; server() writes to the other. cs
// is a global, so it is reset on both sides of a test.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    cs = ConsoleState{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    cs.skw = sv[0];
    cs.fdw = tmpfile();
  }
  void TearDown() override {
    close(sv[0]);
    // A test that closes the far end itself sets it to -1, so that it is not closed twice here.
    if (sv[1] >= 0) close(sv[1]);
    fclose(cs.fdw);
    cs = ConsoleState{};
  }
  void server(const std::string& bytes) {
    ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Runs the watcher; what it showed goes to shown.
  int watch() {
    int r = 0;
    shown = capture_fd(1, [&] { r = lookforprompt(); });
    return r;
  }
  std::string trace() {
    // Buffered trace text has to reach the file before it is read back from the start.
    fflush(cs.fdw);
    rewind(cs.fdw);
    std::string t;
    int c;
    while ((c = fgetc(cs.fdw)) != EOF) t += static_cast<char>(c);
    return t;
  }
  int sv[2] = {-1, -1};
  std::string shown;
};

struct Case {
  const char* what;
  std::string server;
  int result;
  int last_prompt;
  std::string shown;
  std::string trace;
};

TEST_F(Watcher, RecognisesPromptsAndShowsText) {
  // Some results to trace by hand: text keeps seven bits, so \xff shows as \x7f, \xf0 as p and
  // \xc1 as A. CR LF and LF CR are one line end each, CR CR is two. The trace holds finished
  // lines, hence lacks the prompt that ends the wait.
  const Case cases[] = {
      {"banner and command prompt", "Welcome\r\n\r\nLocal> ", 0, 1, "Welcome\n\nLocal> ",
       "Welcome\n\n"},
      {"password prompt", "\r\nPassword> ", 1, 2, "\nPassword> ", "\n"},
      {"login prompt", "# ", 1, 2, "# ", ""},
      {"prompt text after a leading space is not a prompt", " Local> \r\nLocal> ", 0, 1,
       " Local> \nLocal> ", " Local> \n"},
      {"prompt followed by another character", "Local>x \r\nPassword>\r\n# ", 1, 2,
       "Local>x \nPassword>\n# ", "Local>x \nPassword>\n"},
      {"telnet commands hidden, IAC IAC and IAC SE shown",
       "a\xff\xfd\x01\xff\xfa\x18\x01\xff\xf0"
       "b\xff\xff\xff\xf0\r\nLocal> ",
       0, 1, "ab\x7fp\nLocal> ", "ab\x7fp\n"},
      {"line ends", "1\r\n2\n\r3\r4\n5\r\r6\r\nLocal> ", 0, 1, "1\n2\n3\n4\n5\n\n6\nLocal> ",
       "1\n2\n3\n4\n5\n\n6\n"},
      {"NUL bytes never shown", std::string("a\0b\r\0\nLocal> ", 13), 0, 1, "ab\nLocal> ", "ab\n"},
      {"text is seven-bit", "\xc1\xe2\r\nLocal> ", 0, 1, "Ab\nLocal> ", "Ab\n"},
  };
  // The fixture is already set up once; each case needs a fresh socket pair, and the last SetUp
  // leaves something for the final TearDown.
  TearDown();
  for (const Case& c : cases) {
    SetUp();
    server(c.server);
    EXPECT_EQ(watch(), c.result) << c.what;
    EXPECT_EQ(cs.last_prompt, c.last_prompt) << c.what;
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_EQ(trace(), c.trace) << c.what;
    TearDown();
  }
  SetUp();
}

TEST_F(Watcher, WhatFollowsAPromptIsLeftForTheNextWait) {
  // All arrives in one write, yet the first wait must not take bytes beyond the prompt.
  server("Local> more\r\nPassword> ");
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(shown, "Local> ");
  EXPECT_EQ(watch(), 1);
  EXPECT_EQ(shown, "more\nPassword> ");
  EXPECT_EQ(trace(), "more\n");
}

TEST_F(Watcher, LongLinesReachTheTraceWholeAndPromptsStillCount) {
  std::string longline(3000, 'x');
  // Prompt text that lands where a cut line would start again is no prompt.
  server(longline + "\r\n" + std::string(1023, 'y') + "Local> \r\nLocal> ");
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(shown, longline + "\n" + std::string(1023, 'y') + "Local> \nLocal> ");
  EXPECT_EQ(trace(), longline + "\n" + std::string(1023, 'y') + "Local> \n");
}

TEST_F(Watcher, EndOfStreamIsMinusTwo) {
  server("bye\r\n");
  close(sv[1]);
  sv[1] = -1;
  EXPECT_EQ(watch(), -2);
  EXPECT_EQ(shown, "bye\n");
}

TEST_F(Watcher, SilenceIsMinusOneAndTelnetStateSurvivesIt) {
  cs.timer = 1;
  // The first wait stops at the prompt; the second reads \xff alone and runs out of time.
  // cs.lstate carries the half command over, so \xfd\x01 completes it and is not shown.
  server("Local> \xff");
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(watch(), -1);  // the IAC arrived, its command did not
  EXPECT_EQ(cs.lstate, 2);
  server("\xfd\x01Local> ");
  EXPECT_EQ(watch(), 0);
  EXPECT_EQ(shown, "Local> ");
}

TEST_F(Watcher, SilenceCountsFromTheLastByte) {
  cs.timer = 2;
  int peer = sv[1];
  // Bytes trickle in for well over the time-out, never two seconds apart.
  std::thread trickle([peer] {
    // Ten pauses of 300 ms make 3 s, longer than the 2 s timer as a whole.
    for (int i = 0; i < 10; ++i) {
      usleep(300 * 1000);
      if (write(peer, ".", 1) != 1) return;
    }
    if (write(peer, "\r\nLocal> ", 9) != 9) return;
  });
  EXPECT_EQ(watch(), 0);
  trickle.join();
  EXPECT_EQ(shown, "..........\nLocal> ");
}

}  // namespace
