// What only the transport-interface build does: its address conversion and
// the failures of opening an endpoint.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>

#include "console/conn.h"
#include "console/console.h"
#include "console_harness.h"

namespace {

TEST(QenInetAddr, FourDottedNumbersOnly) {
  struct Case {
    const char* text;
    uint32_t host_order;
  };
  const Case cases[] = {
      {"127.0.2.9", 0x7F000209},
      {"0.0.0.0", 0},
      {"10.1.2.3", 0x0A010203},
      {"127.0.1.258", 0x7F000202},  // no range check
      {"1.2.3", 0xFFFFFFFF},
      {"1.2.3.4.5", 0xFFFFFFFF},
      {"1.2.3.4 ", 0xFFFFFFFF},
      {"a.b.c.d", 0xFFFFFFFF},
      {"", 0xFFFFFFFF},
      {".1.2.3", 0xFFFFFFFF},
      {"1..2.3", 0xFFFFFFFF},
      {"255.255.255.255", 0xFFFFFFFF},
      // Decimal whatever the leading zeros: never octal or hexadecimal.
      {"127.0.0.010", 0x7F00000A},
      {"010.001.0.08", 0x0A010008},
      {"0x7f.0.0.1", 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(ntohl(qen_inet_addr(c.text)), c.host_order) << c.text;
}

TEST(QenconEndpoint, NoEndpointIsTwo) {
  PtyRun run = PtyRun::call([] {
    cs = ConsoleState{};
    cs.progname = "qencon";
    cs.servr.sin_addr.s_addr = htonl(0x7F000203);
    limit_descriptors_to_three();
    run_session();
  });
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(run.err.rfind("socket: Too many open files\nsocket: ", 0), 0u) << run.err;
}

}  // namespace
