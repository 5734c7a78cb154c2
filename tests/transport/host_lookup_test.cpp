#include "transport/host_lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "transport/transport.h"

namespace {

TEST(HostSources, OnlyTheBuiltInSourcesAreKeptWithTheirActions) {
  struct Case {
    const char* line;
    const char* kept;
    int named;
  } cases[] = {
      {" files dns\n", "files dns", 0},
      {"\tdns  [!UNAVAIL=return]   files", "dns [!UNAVAIL=return] files", 0},
      {"files[SUCCESS=return]dns", "files [SUCCESS=return] dns", 0},
      {"files [ NOTFOUND = return ] dns", "files [ NOTFOUND = return ] dns", 0},
      {"", "", 0},
      // Debian's line where libnss-mdns is installed: mdns4_minimal and its
      // action go, the rest keeps its order.
      {"files mdns4_minimal [NOTFOUND=return] dns", "files dns", 1},
      {"resolve [!UNAVAIL=return] files myhostname dns", "files dns", 1},
      {"files [NOTFOUND=return] dns myhostname", "files [NOTFOUND=return] dns", 1},
      {"ldap [NOTFOUND=return]", "", 1},
      {"filesx dns", "dns", 1},                 // a source is known by its whole name
      {"[NOTFOUND=return] files", "files", 0},  // an action of no source goes
  };
  for (const Case& c : cases) {
    char out[64] = "old";
    EXPECT_EQ(builtin_host_sources(c.line, out, sizeof out), c.named) << c.line;
    EXPECT_EQ(std::string(out), c.kept) << c.line;
  }
}

TEST(HostSources, WhatHasNoRoomIsRefused) {
  char out[9] = "old";
  EXPECT_EQ(builtin_host_sources("files dns", out, sizeof out), -1);
  EXPECT_EQ(std::string(out), "");
  char fits[10];
  EXPECT_EQ(builtin_host_sources("files dns", fits, sizeof fits), 0);
  EXPECT_EQ(std::string(fits), "files dns");
}

TEST(HostLookup, ANameOfTheHostsFileIsFound) {
  uint32_t addr = 0;
  ASSERT_EQ(lookup_host("localhost", &addr), 0);
  EXPECT_EQ(addr, ::inet_addr("127.0.0.1"));
  EXPECT_EQ(lookup_host("no-such-host.invalid", &addr), -1);
}

}  // namespace
