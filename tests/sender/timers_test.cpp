/*
 * Checks how the sender waits between attempts, when it gives up, and what its signal handlers do.
 * The retry cases work on the shared sender state, so the attempt count is set back by hand
 * between limits. The cases whose handler exits raise the signal inside EXPECT_EXIT, in a child
 * process, so the test process survives.
 */
#include "sender/timers.h"

#include <csignal>
#include <unistd.h>

#include "sender_fixture.h"

namespace {

class TimersTest : public SenderTest {};

// The cases sit on both sides of each step: 5 waits 5 seconds but 6 waits 15, and 29 waits 15 but
// 30 waits 30.
TEST_F(TimersTest, PauseSchedule) {
  struct Case {
    int n;
    unsigned secs;
  } cases[] = {{1, 1}, {2, 2}, {5, 5}, {6, 15}, {29, 15}, {30, 30}, {100, 30}};
  for (const Case& c : cases) {
    pauses.clear();
    wait_time(c.n);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0], c.secs) << c.n;
  }
}

TEST_F(TimersTest, AttemptLimit) {
  sender.max_connects = 1;
  EXPECT_EQ(tries_exhausted(), 0);  // first failure retries
  EXPECT_EQ(tries_exhausted(), 1);  // second reaches the limit
  EXPECT_EQ(sender.attempt_number, 2);

  sender.attempt_number = 0;
  sender.max_connects = 0;
  EXPECT_EQ(tries_exhausted(), 1);

  // A negative limit never runs out, whereas 0 gives up at the first failure.
  sender.attempt_number = 0;
  sender.max_connects = -1;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tries_exhausted(), 0);
}

TEST_F(TimersTest, AlarmEndsABlockingCallAndHandlerComesBackEachTime) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int round = 0; round < 2; ++round) {
    l___alarm(1);
    EXPECT_EQ(sender.catcher, 1);
    char c;
    errno = 0;
    EXPECT_EQ(read(fds[0], &c, 1), -1);  // not restarted
    EXPECT_EQ(errno, EINTR);
    alarm(0);
    EXPECT_EQ(sender.catcher, 0);  // the handler ran and was reset
  }
  EXPECT_EQ(log(), "00:00:00 snoozing...\n00:00:00 snoozing...\n");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(TimersTest, BrokenConnectionEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        catch_signal(SIGPIPE, keep_fail);
        raise(SIGPIPE);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(TimersTest, TerminationRemovesTemporaryFilesAndExitsTwo) {
  std::string tmp = root_ + "/KORx.tmp", hdr = root_ + "/KORx.hdr";
  write_file("/KORx.tmp", "t");
  write_file("/KORx.hdr", "h");
  sender.tempfile.assign(tmp.c_str());
  sender.header.assign(hdr.c_str());
  EXPECT_EXIT(
      {
        catch_signal(SIGTERM, sigterm);
        raise(SIGTERM);
      },
      ::testing::ExitedWithCode(2), "");
  // The handler ran in the child, but the file system is shared, so its removals show here.
  EXPECT_NE(access(tmp.c_str(), F_OK), 0);
  EXPECT_NE(access(hdr.c_str(), F_OK), 0);
}

}  // namespace
