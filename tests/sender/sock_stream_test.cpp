// The data stream over the sockets transport: while a file streams the host
// may hold chunks back to fill its segments, and nothing may stay held when
// the sender pauses, polls or finishes a file.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sender/datastream.h"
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
  std::string take(std::size_t n) const {
    std::string got;
    char b[4096];
    while (got.size() < n) {
      ssize_t r = read(theirs, b, sizeof b);
      if (r <= 0) break;
      got.append(b, static_cast<std::size_t>(r));
    }
    return got;
  }
};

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

}  // namespace
