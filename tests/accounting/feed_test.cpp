// korsim's accounting feed against a collector played by the test: the
// records it sends, its waiting, resending and checking of acknowledgements.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "support.h"

using namespace acct_test;

namespace {

// Apart from the option test, the tests run korsim as a child process against a collector on the
// loopback network and let a policy function choose the replies to each datagram. They then
// compare three views of the run: the exit status, the datagrams as they arrived, and the event
// lines korsim printed. run() gathers all three, so got_ and said() mean something only after it
// has returned.
const std::string korsim = KORSIM_EXE;

// Plays the collector on 127.0.3.20; answer() decides, datagram by datagram,
// what goes back (nothing for an empty list).
class Feed : public ::testing::Test {
 protected:
  using Policy = std::function<std::vector<std::string>(int index, const std::string& dgram)>;

  // Runs korsim with args until it ends; the collector thread keeps the
  // datagrams it got.
  int run(std::vector<std::string> args, Policy answer) {
    UdpPeer coll("127.0.3.20");
    EXPECT_GE(coll.fd, 0);
    // The collector is set up first because its port goes into korsim's options.
    args.insert(args.begin(), {"--addr=127.0.3.21", "--acct-host=127.0.3.20",
                               "--acct-port=" + std::to_string(coll.port())});
    pid_t pid = spawn(korsim, args, {root_.dir, root_.path("/out"), root_.path("/err")});
    std::atomic<bool> done{false};
    std::thread t([&] {
      std::string dgram;
      sockaddr_in from{};
      // A receive that yields nothing comes back to this test of done, which is how the thread
      // gets to end.
      while (!done) {
        if (!coll.receive(dgram, &from, 50)) continue;
        got_.push_back(dgram);
        // The index counts datagrams from 0, not records, so a resend takes an index of its own.
        for (const std::string& a : answer(static_cast<int>(got_.size()) - 1, dgram))
          coll.send_to(a, from);
      }
    });
    int status = wait_for(pid, 30000);
    done = true;
    // The thread uses coll, done and answer by reference and fills got_ without a lock, so it must
    // end before run() returns and the test reads got_.
    t.join();
    events_ = read_file(root_.path("/out"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The newline is part of the match, so "resent 1" is not found in a line that ends in "resent
  // 10".
  bool said(const std::string& line) {
    return events_.find("korsim[acct]: " + line + "\n") != std::string::npos;
  }

  TempRoot root_;
  // Kept in order of arrival, resends included. run() does not clear it, so a second run in one
  // test would add to it and go on with the indexes.
  std::vector<std::string> got_;
  std::string events_;
};

TEST_F(Feed, GeneratedRecordsAreWellFormed) {
  EXPECT_EQ(run({"--acct-count=4", "--acct-size=600", "--acct-first=70000"},
                [](int, const std::string& d) { return std::vector<std::string>{ack_of(d)}; }),
            0)
      << events_;
  ASSERT_EQ(got_.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const std::string& d = got_[i];
    // Starting at 70000 makes the number overflow 16 bits: 70000 is 0x11170, so key_word holds
    // 0x1170 and key_byte 1. The four numbers also give 0, 1, 2 and 3 entries in turn.
    unsigned n = 70000 + i;
    ASSERT_EQ(d.size(), 600u);
    EXPECT_EQ(d.substr(512), std::string(88, '\xEE'));
    // Identifying bytes: the number in key_word and key_byte, K and five
    // digits filling key_text.
    EXPECT_EQ((static_cast<unsigned char>(d[0]) << 8 | static_cast<unsigned char>(d[1])),
              n & 0xFFFF);
    EXPECT_EQ(static_cast<unsigned char>(d[2]), n >> 16);
    EXPECT_EQ(d.substr(6, 6), "K" + std::to_string(n));
    unsigned entries = static_cast<unsigned char>(d[221]);
    EXPECT_EQ(entries, n % 4);
    // Nothing after the entries.
    EXPECT_EQ(d.substr(222 + 10 * entries, 512 - 222 - 10 * entries),
              std::string(512 - 222 - 10 * entries, '\0'));
  }
  EXPECT_TRUE(said("done: sent 4, acknowledged 4, resent 0, not acknowledged 0"));
}

TEST_F(Feed, MissingAcknowledgementMeansResend) {
  EXPECT_EQ(run({"--acct-count=2", "--acct-timeout=1"},
                [](int i, const std::string& d) {
                  // The first send of the first record gets no answer.
                  return i == 0 ? std::vector<std::string>{} : std::vector<std::string>{ack_of(d)};
                }),
            0)
      << events_;
  // Three datagrams for two records: record 1, its resend, then record 2.
  ASSERT_EQ(got_.size(), 3u);
  EXPECT_EQ(got_[0], got_[1]);
  EXPECT_TRUE(said("record 1 sent (512 bytes)"));
  EXPECT_TRUE(said("record 1 resent (no acknowledgement within 1 s)"));
  EXPECT_TRUE(said("record 1 acknowledged"));
  EXPECT_TRUE(said("record 2 acknowledged"));
  EXPECT_TRUE(said("done: sent 2, acknowledged 2, resent 1, not acknowledged 0"));
}

TEST_F(Feed, AcknowledgementThatDoesNotMatchIsIgnored) {
  EXPECT_EQ(run({"--acct-count=1"},
                [](int, const std::string& d) {
                  std::string wrong = ack_of(d), short_one = ack_of(d).substr(0, 11);
                  wrong[3] = 1;  // the byte that must be zero
                  return std::vector<std::string>{wrong, short_one, ack_of(d)};
                }),
            0)
      << events_;
  // A single datagram shows that neither bad reply made korsim send the record again.
  EXPECT_EQ(got_.size(), 1u);
  EXPECT_NE(events_.find("record 1: acknowledgement does not match (12 bytes: "), std::string::npos)
      << events_;
  EXPECT_NE(events_.find("record 1: acknowledgement does not match (11 bytes: "),
            std::string::npos);
  EXPECT_TRUE(said("done: sent 1, acknowledged 1, resent 0, not acknowledged 0"));
}

TEST_F(Feed, GivesUpAfterItsResends) {
  EXPECT_EQ(run({"--acct-count=1", "--acct-timeout=1", "--acct-retries=1"},
                [](int, const std::string&) { return std::vector<std::string>{}; }),
            1)
      << events_;
  // One send and one resend; the summary still says "sent 1", because it counts records there.
  EXPECT_EQ(got_.size(), 2u);
  EXPECT_TRUE(said("record 1 not acknowledged after 1 resends"));
  EXPECT_TRUE(said("done: sent 1, acknowledged 0, resent 1, not acknowledged 1"));
}

TEST_F(Feed, FileIsSentInPieces) {
  std::string records = counting(512, 1) + counting(512, 2) + counting(76, 3);
  write_file(root_.path("/records"), records);
  EXPECT_EQ(run({"--acct-file=" + root_.path("/records")},
                [](int, const std::string& d) { return std::vector<std::string>{ack_of(d)}; }),
            0)
      << events_;
  // The 1100 bytes arrive as 512, 512 and 76: the last piece goes out short, without padding.
  ASSERT_EQ(got_.size(), 3u);
  EXPECT_EQ(got_[0] + got_[1] + got_[2], records);
  EXPECT_TRUE(said("record 3 sent (76 bytes)"));
}

TEST_F(Feed, BadOptionsAreRefused) {
  struct Case {
    const char* option;
    const char* message;
  } cases[] = {
      {"--acct-port=0", "--acct-port needs a port number"},
      {"--acct-count=x", "--acct-count needs a number of records"},
      {"--acct-host=nowhere", "--acct-host needs an IPv4 address"},
      {"--acct-size=2000", "--acct-size needs a datagram size"},
      {"--acct-timeout=0", "--acct-timeout needs seconds"},
  };
  for (const Case& c : cases) {
    // The good count comes after the option under test, so in the "--acct-count=x" case a later
    // valid value does not make up for the bad one.
    pid_t pid = spawn(korsim, {c.option, "--acct-count=1"}, {root_.dir, "", root_.path("/err")});
    int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.option;
    EXPECT_NE(read_file(root_.path("/err")).find(c.message), std::string::npos) << c.option;
  }
}

}  // namespace
