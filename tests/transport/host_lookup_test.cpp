#include "transport/host_lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "tests/support/files.h"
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

TEST(HostSources, TheHostsLineIsTheOneTheLibraryReads) {
  // As the C library reads the configuration: the last hosts line holds, a
  // "#" after the name is no comment, the name may end without a ":".
  const std::string long_line = "hosts: files " + std::string(1100, 'x') + "\n";
  struct Case {
    std::string conf;
    const char* kept;
    int named;
  } cases[] = {
      {"passwd: files ldap\n", "", 0},
      {"hosts:\tfiles dns\n", "files dns", 0},
      {"hosts: files dns # mdns4\n", "files dns", 1},
      {"hosts: files dns\nhosts: files mdns4_minimal [NOTFOUND=return] dns\n", "files dns", 1},
      {"hosts: ldap\nhosts: dns files\n", "dns files", 0},
      {"hosts files mdns4\n", "files", 1},
      {"hosts :: dns\n", "dns", 0},
      {"#hosts: ldap\n  # hosts: ldap\nhostsx: ldap\nhosts: files", "files", 0},
      {long_line, "files dns", 1},
      {long_line + "hosts: dns\n", "dns", 0},
  };
  for (const Case& c : cases) {
    FILE* conf = fmemopen(const_cast<char*>(c.conf.data()), c.conf.size(), "r");
    ASSERT_NE(conf, nullptr);
    char out[64] = "old";
    EXPECT_EQ(configured_host_sources(conf, out, sizeof out), c.named) << c.conf;
    EXPECT_EQ(std::string(out), c.kept) << c.conf;
    fclose(conf);
  }
}

TEST(HostLookup, ANameOfTheHostsFileIsFound) {
  uint32_t addr = 0;
  ASSERT_EQ(lookup_host("localhost", &addr), 0);
  EXPECT_EQ(addr, ::inet_addr("127.0.0.1"));
  EXPECT_EQ(lookup_host("no-such-host.invalid", &addr), -1);
}

// The host's own lookup program, for names only a loaded source knows: a
// stand-in that says what it was given and answers as the case asks.
TEST(HostLookup, TheHostsLookupProgramGivesTheFirstAddressOfItsFirstLine) {
  kor_test::TempDir dir("kor-lookup");
  int kept = open("/dev/null", O_RDONLY);  // a descriptor of the sender's, no close-on-exec
  ASSERT_GE(kept, 3);
  struct Case {
    const char* answer;  // the stand-in's shell commands
    int result;
    const char* addr;
  } cases[] = {
      {"echo '10.1.2.3      STREAM printsrv.local'; echo '10.1.2.3      DGRAM'", 0, "10.1.2.3"},
      // What follows the first line is read to its end, however long.
      {"echo '192.0.2.7 STREAM x'; head -c 300000 /dev/zero | tr '\\0' a", 0, "192.0.2.7"},
      {"exit 2", -1, nullptr},                            // not found
      {"echo '10.1.2.3 STREAM x'; exit 1", -1, nullptr},  // it failed
      {"echo 'fe80::1 STREAM x'", -1, nullptr},           // no Internet address
      {"echo '10.1.2.3.4 STREAM x'", -1, nullptr},
      {"echo '1234567890123456789012345 STREAM x'", -1, nullptr},
      {"kill -9 $$", -1, nullptr},
  };
  for (const Case& c : cases) {
    std::string tool = dir / "getent";
    kor_test::write_file(tool,
                         "#!/bin/sh\necho \"$@\" > " + (dir / "args") + "\n[ -e /proc/$$/fd/" +
                             std::to_string(kept) + " ]; echo $? > " + (dir / "fds") + "\n" +
                             c.answer + "\n",
                         0755);
    uint32_t addr = 0;
    EXPECT_EQ(lookup_by_tool(tool.c_str(), "-printsrv.local", &addr), c.result) << c.answer;
    if (c.addr != nullptr) {
      EXPECT_EQ(addr, ::inet_addr(c.addr)) << c.answer;
    }
    // The name is an argument of its own, never an option; the program gets
    // no descriptor of the sender's beyond the standard three.
    EXPECT_EQ(kor_test::read_file(dir / "args"), "ahostsv4 -- -printsrv.local\n");
    EXPECT_EQ(kor_test::read_file(dir / "fds"), "1\n");
  }
  close(kept);
  uint32_t addr = 0;
  EXPECT_EQ(lookup_by_tool((dir / "none").c_str(), "x", &addr), -1);
}

// A sender started with SIGCHLD ignored, as a spooler or a shell may start
// it, still learns how the lookup program ended, and the program starts with
// the default action.
TEST(HostLookup, TheLookupProgramsStatusIsKeptWhereChildrenAreIgnored) {
  kor_test::TempDir dir("kor-lookup");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction was {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &was), 0);
  struct Case {
    const char* answer;
    int result;
  } cases[] = {
      {"echo '10.1.2.3 STREAM x'", 0},
      {"echo '10.1.2.3 STREAM x'; exit 1", -1},
      {"ign=$(sed -n 's/^SigIgn:\\t//p' /proc/$$/status)\n"
       "[ $((0x$ign >> 16 & 1)) = 0 ] && echo '10.1.2.3 STREAM x'",
       0},
  };
  for (const Case& c : cases) {
    std::string tool = dir / "getent";
    kor_test::write_file(tool, std::string("#!/bin/sh\n") + c.answer + "\n", 0755);
    uint32_t addr = 0;
    EXPECT_EQ(lookup_by_tool(tool.c_str(), "printsrv.local", &addr), c.result) << c.answer;
  }
  struct sigaction after {};
  sigaction(SIGCHLD, &was, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);  // given back as it was found
}

}  // namespace
