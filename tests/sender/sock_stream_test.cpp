// The data stream over the sockets transport: while a file streams the host
// may hold chunks back to fill its segments, and nothing may stay held when
// the sender pauses, polls or finishes a file.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sender/datastream.h"
#include "sender/outcome.h"
#include "sender_fixture.h"
#include "transport/transport.h"

namespace {

// A connected loopback pair: sender's end and printer's end.
struct Connection {
  int ours = -1;
  int theirs = -1;
  Connection() {
    int lis = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (bind(lis, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0 || listen(lis, 1) < 0 ||
        getsockname(lis, reinterpret_cast<sockaddr*>(&at), &len) < 0)
      return;
    ours = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(ours, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
      theirs = accept(lis, nullptr, nullptr);
    close(lis);
  }
  ~Connection() {
    if (ours >= 0) close(ours);
    if (theirs >= 0) close(theirs);
  }
  // Bytes written but not yet sent by the host (held back or waiting).
  int unsent() const {
    int n = -1;
    ioctl(ours, SIOCOUTQNSD, &n);
    return n;
  }
  // The next n bytes at the printer's end, fewer when the stream ends or
  // nothing comes for ms milliseconds (the sender keeps some back).
  std::string arrives(std::size_t n, int ms = 2000) const {
    std::string got;
    char b[4096];
    pollfd p{theirs, POLLIN, 0};
    while (got.size() < n && poll(&p, 1, ms) > 0) {
      std::size_t want = n - got.size() < sizeof b ? n - got.size() : sizeof b;
      ssize_t r = read(theirs, b, want);
      if (r <= 0) break;
      got.append(b, static_cast<std::size_t>(r));
    }
    return got;
  }
  std::string take(std::size_t n) const { return arrives(n, 10000); }
};

// count bytes in which a chunk lost, doubled or out of place shows (1024-byte
// chunks repeat only 251 chunks apart).
std::string pattern(std::size_t count) {
  std::string s(count, '\0');
  for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<char>((i * 7 + i / 1024) % 251);
  return s;
}

FILE* file_of(const std::string& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

class SockStream : public SenderTest {};

TEST_F(SockStream, APushSendsAtOnceWhatTheHoldKeptBack) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  hold_stream(c.ours);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(netwrite(c.ours, "0123456789", 10), 10);
  ASSERT_EQ(push_stream(c.ours), 0);
  EXPECT_EQ(c.unsent(), 0);
  EXPECT_EQ(c.take(30), "012345678901234567890123456789");
}

// Bytes not yet sent by the host at each pause of the data stream.
std::vector<int> unsent_at_pause;
int paused_endpoint = -1;
unsigned sleep_noting_unsent(unsigned) {
  int n = -1;
  ioctl(paused_endpoint, SIOCOUTQNSD, &n);
  unsent_at_pause.push_back(n);
  return 0;
}

TEST_F(SockStream, NothingIsHeldBackAtAPauseOrTheEndOfAFile) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  sender.conskt = c.ours;
  sender.delay_trigger.assign("~");
  paused_endpoint = c.ours;
  unsent_at_pause.clear();
  kor_clock.sleep = sleep_noting_unsent;
  const std::string before(3000, 'a');
  FILE* f = tmpfile();
  fputs((before + "~z~").c_str(), f);
  rewind(f);
  send_data(f);
  EXPECT_EQ(c.unsent(), 0);  // the end of the file
  fclose(f);
  sender.conskt = -1;
  EXPECT_EQ(unsent_at_pause, (std::vector<int>{0, 0}));
  EXPECT_EQ(c.take(3001), before + "z");
}

// At every pause the printer has had every byte counted so far: nothing
// waits in the sender while it sleeps.
std::string arrived;
std::vector<std::pair<long, std::size_t>> counted_and_arrived;
const Connection* paused_connection = nullptr;
unsigned sleep_noting_arrived(unsigned) {
  arrived += paused_connection->arrives(static_cast<std::size_t>(sender.wtotal) - arrived.size());
  counted_and_arrived.emplace_back(sender.wtotal, arrived.size());
  return 0;
}

TEST_F(SockStream, EveryByteCountedHasReachedThePrinterAtADelay) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  sender.conskt = c.ours;
  sender.delay_trigger.assign("~");
  paused_connection = &c;
  arrived.clear();
  counted_and_arrived.clear();
  kor_clock.sleep = sleep_noting_arrived;
  // A few chunks, then more than a batch holds, then one byte.
  const std::string first(3000, 'a'), second(70000, 'b');
  FILE* f = file_of(first + "~" + second + "~z");
  send_data(f);
  fclose(f);
  sender.conskt = -1;
  using Pause = std::pair<long, std::size_t>;
  EXPECT_EQ(counted_and_arrived, (std::vector<Pause>{{3000, 3000}, {73000, 73000}}));
  EXPECT_EQ(arrived + c.take(1), first + second + "z");
}

// A poll string written at a poll trigger follows every chunk before it.
TEST_F(SockStream, APollStringFollowsTheChunksBeforeIt) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  sender.conskt = c.ours;
  sender.binary_data = 1;
  sender.poll_trigger.assign("~");
  sender.poll_string.assign("POLL");
  std::string before = pattern(40000), after = pattern(5000);
  std::replace(before.begin(), before.end(), '~', '-');
  std::replace(after.begin(), after.end(), '~', '-');
  FILE* f = file_of(before + "~" + after);
  send_data(f);
  fclose(f);
  sender.conskt = -1;
  EXPECT_EQ(sender.wtotal, 45000);
  EXPECT_TRUE(c.take(45004) == before + "POLL" + after);
}

// A file larger than the read-ahead, in both modes: every chunk arrives
// once, in order, and is counted.
TEST_F(SockStream, ChunksKeepTheirOrderAcrossReadAheadRefills) {
  std::string lines;
  for (int i = 0; lines.size() < 300000; ++i)
    lines += pattern(static_cast<std::size_t>(i % 97)) + "\n";
  std::string sent_lines;
  for (char ch : lines) {
    sent_lines += ch;
    if (ch == '\n') sent_lines += '\r';
  }
  struct Case {
    int binary;
    std::string file, expected;
  } cases[] = {{1, pattern(3 * 131072 + 5000 + 17), ""}, {0, lines, sent_lines}};
  for (Case& k : cases) {
    if (k.expected.empty()) k.expected = k.file;
    Connection c;
    ASSERT_GE(c.theirs, 0);
    fresh_state();
    sender.conskt = c.ours;
    sender.binary_data = k.binary;
    std::string got;
    std::thread printer([&] { got = c.take(k.expected.size()); });
    FILE* f = file_of(k.file);
    send_data(f);
    printer.join();
    fclose(f);
    sender.conskt = -1;
    EXPECT_EQ(sender.wtotal, static_cast<long>(k.expected.size())) << "binary " << k.binary;
    EXPECT_TRUE(got == k.expected) << "binary " << k.binary << ": " << got.size() << " bytes";
  }
}

// Bytes lent to the connection go as they were when written: the caller
// changes them only once release_bytes or push_stream has returned, and a
// chunk that lies partly outside them is copied at once.
TEST_F(SockStream, LentBytesGoAsTheyWereWhenWritten) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  std::string area = pattern(8192);
  const std::string was = area;
  hold_stream(c.ours);
  ASSERT_EQ(lend_bytes(c.ours, area.data(), 4096), 0);
  ASSERT_EQ(netwrite(c.ours, area.data(), 1024), 1024);
  ASSERT_EQ(netwrite(c.ours, area.data() + 1024, 3072), 3072);  // up to the end
  ASSERT_EQ(netwrite(c.ours, area.data() + 3596, 1000), 1000);  // across the end
  ASSERT_EQ(netwrite(c.ours, area.data() + 5000, 1000), 1000);  // outside
  std::string expected = was.substr(0, 4096) + was.substr(3596, 1000) + was.substr(5000, 1000);
  std::fill(area.begin() + 4096, area.end(), 'x');  // never lent
  ASSERT_EQ(release_bytes(c.ours), 0);
  std::fill(area.begin(), area.begin() + 4096, 'y');           // given back
  ASSERT_EQ(netwrite(c.ours, area.data() + 100, 2048), 2048);  // lent still
  expected += std::string(2048, 'y');
  ASSERT_EQ(push_stream(c.ours), 0);
  std::fill(area.begin(), area.end(), 'z');
  EXPECT_TRUE(c.take(expected.size()) == expected);
}

// A binary file sent from where its stream stands (not a multiple of the
// chunk size; after bytes the stream has buffered; a stream in memory,
// without a descriptor), over several read-ahead refills: every byte from
// there on arrives once, in order, and is counted.
TEST_F(SockStream, AFileGoesWholeFromWhereItsStreamStands) {
  std::string file = pattern(2 * 131072 + 3333);
  struct Case {
    const char* what;
    bool in_memory;
    long seek;
    int getcs;
  } cases[] = {{"seek", false, 1000, 0}, {"read", false, 0, 3}, {"memory", true, 517, 0}};
  for (const Case& k : cases) {
    Connection c;
    ASSERT_GE(c.theirs, 0);
    fresh_state();
    sender.conskt = c.ours;
    sender.binary_data = 1;
    FILE* f = k.in_memory ? fmemopen(file.data(), file.size(), "r") : file_of(file);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, k.seek, SEEK_SET), 0);
    for (int i = 0; i < k.getcs; ++i) getc(f);
    const std::string expected = file.substr(static_cast<std::size_t>(k.seek + k.getcs));
    std::string got;
    std::thread printer([&] { got = c.take(expected.size()); });
    send_data(f);
    printer.join();
    fclose(f);
    sender.conskt = -1;
    EXPECT_EQ(sender.wtotal, static_cast<long>(expected.size())) << k.what;
    EXPECT_TRUE(got == expected) << k.what << ": " << got.size() << " bytes";
  }
}

// Input from a pipe: the whole chunks that came before the pipe waits are
// sent before the sender waits for more.
TEST_F(SockStream, WhatAPipeGaveIsSentBeforeTheReadWaits) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  sender.conskt = c.ours;
  sender.binary_data = 1;
  const std::string first = pattern(2048), second = pattern(2500);
  std::string before_more, after;
  std::thread writer([&] {
    if (write(pipefd[1], first.data(), first.size()) < 0) return;
    before_more = c.arrives(first.size());  // while the sender waits on the pipe
    if (write(pipefd[1], second.data(), second.size()) < 0) return;
    close(pipefd[1]);
    after = c.take(second.size());
  });
  FILE* in = fdopen(pipefd[0], "r");
  send_data(in);
  writer.join();
  fclose(in);
  sender.conskt = -1;
  EXPECT_TRUE(before_more == first) << before_more.size() << " bytes before more came";
  EXPECT_TRUE(after == second);
}

// The printer stops taking bytes: the send that cannot finish, part-way
// through the chunks waiting, fails the write, and what did arrive is the
// start of the stream, in order. The failure is reported at the chunk the
// send stopped in: the chunks before it arrived whole, it did not.
TEST_F(SockStream, ASendThatFailsPartWayIsReportedAtTheChunkItStoppedIn) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  timeval brief{0, 200000};
  setsockopt(c.ours, SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
  const std::string stream = pattern(64 << 20);
  std::size_t taken = 0;
  bool failed = false;
  hold_stream(c.ours);
  for (std::size_t at = 0; at < stream.size() && !failed; at += 1024) {
    char* room = stream_room(c.ours, 1024);
    ASSERT_NE(room, nullptr);
    memcpy(room, stream.data() + at, 1024);
    failed = netwrite(c.ours, room, 1024) < 0;
    taken = at + 1024;
  }
  ASSERT_TRUE(failed) << "the host took 64 MiB unread";
  std::size_t dropped = dropped_bytes(c.ours);
  ASSERT_GE(dropped, 1024u);
  ASSERT_LE(dropped, taken);
  const std::size_t whole = taken - dropped;
  EXPECT_EQ(whole % 1024, 0u);
  push_stream(c.ours);
  shutdown(c.ours, SHUT_WR);
  std::string got = c.take(stream.size());
  EXPECT_GE(got.size(), whole);
  EXPECT_LT(got.size(), whole + 1024);
  EXPECT_TRUE(got == stream.substr(0, got.size()));
}

// With a hex dump, the log shows exactly the chunks that reached the host
// before the failed write: each went on its own.
TEST_F(SockStream, AFailedSendWithAHexDumpShowsTheChunksThatWent) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  // Bytes already on their way, so that the host's room ends inside a batch.
  const std::string before(30000, 'x');
  ASSERT_EQ(write(c.ours, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  timeval brief{0, 200000};
  setsockopt(c.ours, SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
  sender.conskt = c.ours;
  sender.binary_data = 1;
  sender.hexdump = 1;
  FILE* f = file_of(pattern(4 << 20));
  EXPECT_EXIT(send_data(f), ::testing::ExitedWithCode(EXIT_NOT_DELIVERED), "");
  fclose(f);
  sender.conskt = -1;
  std::string text = log();
  // The fatal line, then the system's reason: the send timed out here.
  ASSERT_TRUE(
      text.ends_with("FATAL ERROR -  write failed\n"
                     "         write to the print server failed: " +
                     std::string(strerror(EAGAIN)) + "\n"))
      << text.substr(text.size() - 200);
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = text.find("  ", at)) != std::string::npos; ++at)
    if (at >= 48 && (at == 48 || text[at - 49] == '\n') && at + 19 <= text.size() &&
        text[at + 18] == '\n')
      ++rows;
  ASSERT_GT(rows, 0u);
  EXPECT_EQ(rows % 64, 0u);  // whole chunks of 1024 bytes, 16 a row
  const std::size_t dumped = rows / 64 * 1024;
  shutdown(c.ours, SHUT_WR);
  std::string got = c.take(4 << 20);
  ASSERT_GE(got.size(), before.size());
  EXPECT_GE(got.size() - before.size(), dumped);
  EXPECT_LT(got.size() - before.size(), dumped + 1024);
}

TEST_F(SockStream, AFailedSendOfTheDataEndsTheJobAsNotDelivered) {
  Connection c;
  ASSERT_GE(c.theirs, 0);
  timeval brief{0, 200000};
  setsockopt(c.ours, SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
  sender.conskt = c.ours;
  sender.binary_data = 1;
  FILE* f = file_of(pattern(64 << 20));
  EXPECT_EXIT(send_data(f), ::testing::ExitedWithCode(EXIT_NOT_DELIVERED), "");
  fclose(f);
  sender.conskt = -1;
  EXPECT_NE(log().find("write failed"), std::string::npos) << log();
}

}  // namespace
