// The command line of korcon and qencon: the usage text and every argument
// error, run as the real programs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>

#include <string>
#include <vector>

#include "console/console.h"
#include "console_harness.h"

namespace {

const std::string korcon = KORCON_PATH;
const std::string qencon = QENCON_PATH;

// Builds the expected usage text. The builds differ in the first line only: with tli set it offers
// an address, otherwise a name or an address.
std::string usage_of(const std::string& prog, bool tli) {
  return "usage: " + prog +
         (tli ? " [-h] ip [-p port] [-f name] [-e char] [-t file]\n"
              : " [-h] {name | ip} [-p port] [-f name] [-e char] [-t file]\n") +
         "Option usage:\n"
         "   -h specifies the name or IP address of the server\n"
         "   -p specifies a port number - defaults to 2048 if not specified\n"
         "   -f specifies a script file that should be used\n"
         "   -t specifies an output file to record all data\n"
         "   -e specifies an escape character (defaults to ^]) which allows\n"
         "      specification of a (new) script file when typed\n";
}

struct ArgCase {
  std::vector<std::string> args;
  // Apart from the word "usage", this is the whole of standard error, compared exactly, so an
  // additional message fails the case.
  std::string said;  // "usage" for the usage text
  int code;
};

void run_table(const std::string& prog, bool tli, const std::vector<ArgCase>& cases) {
  const std::string no_input;
  for (const ArgCase& c : cases) {
    PtyRun run = PtyRun::exec(prog, c.args, &no_input);
    std::string args;
    // The brackets keep an empty argument visible in a failure message, where it appears as [].
    for (const std::string& a : c.args) args += " [" + a + "]";
    EXPECT_EQ(run.wait(), c.code) << prog << args;
    EXPECT_EQ(run.err, c.said == "usage" ? usage_of(prog, tli) : c.said) << prog << args;
    // Argument errors belong on standard error alone; the terminal must stay blank.
    EXPECT_EQ(run.screen(), "") << prog << args;
  }
}

// Errors both builds share; 127.0.2.3 is never listened on.
const std::vector<ArgCase> shared_cases = {
    {{}, "usage", 1},
    {{"-p", "2100"}, "usage", 1},
    {{"-x", "127.0.2.3"}, "usage", 1},  // neither first word nor a value
    {{"-h"}, "expected hostname\n", 1},
    {{"127.0.2.3", "-p"}, "expected port offset\n", 1},
    {{"127.0.2.3", "-f"}, "expected file name\n", 1},
    {{"127.0.2.3", "-t"}, "expected trace file name\n", 1},
    {{"127.0.2.3", "-e"}, "expected escape character\n", 1},
    {{"127.0.2.3", "-e", "abc"}, "bad escape character definition\n", 1},
    {{"127.0.2.3", "-e", "^]x"}, "bad escape character definition\n", 1},
    {{"127.0.2.3", "-e", ""}, "bad escape character definition\n", 1},
    {{"127.0.2.3", "-f", "/nonexistent/script"}, "can not open filename\n", 1},
    {{"127.0.2.3", "-p2100"}, "expected port offset\n", 1},  // the value is the next word
    {{"-h", "no-such-host.invalid"}, "no-such-host.invalid is an illegal hostname\n", 1},
    {{"0.0.0.0"}, "usage", 1},
};

TEST(Arguments, Korcon) {
  run_table(korcon, false, shared_cases);
  run_table(korcon, false,
            {
                // Rejected by the dotted-address conversion, then not found as a name.
                {{"127.0.1.258"}, "127.0.1.258 is an illegal hostname\n", 1},
                {{"999.1.1.1"}, "999.1.1.1 is an illegal hostname\n", 1},
            });
}

TEST(Arguments, QenconTakesDottedAddressesOnly) {
  run_table(qencon, true, shared_cases);
  run_table(qencon, true,
            {
                {{"localhost"}, "localhost is an illegal hostname\n", 1},
                {{"1.2.3"}, "1.2.3 is an illegal hostname\n", 1},
                {{"1.2.3.4.5"}, "1.2.3.4.5 is an illegal hostname\n", 1},
                {{"1.2.3.x"}, "1.2.3.x is an illegal hostname\n", 1},
                {{"1.2..4"}, "1.2..4 is an illegal hostname\n", 1},
                {{"255.255.255.255"}, "255.255.255.255 is an illegal hostname\n", 1},
            });
}

TEST(Arguments, KorconLooksNamesUp) {
  // localhost is found (and then refused on port 1); qencon would refuse the name.
  const std::string no_input;
  PtyRun run = PtyRun::exec(korcon, {"localhost", "-p", "1"}, &no_input);
  // Status 3 proves that the lookup worked, because an unknown name would have ended the run with
  // 1 before any connection was tried.
  EXPECT_EQ(run.wait(), 3);
  // rfind with position 0 tests for a prefix, so whatever follows "skw = " is left open.
  EXPECT_EQ(run.err.rfind("connect: Connection refused\nskw = ", 0), 0u) << run.err;
}

TEST(Arguments, RefusedConnectionIsThree) {
  const std::string no_input;
  for (const std::string& prog : {korcon, qencon}) {
    PtyRun run = PtyRun::exec(prog, {"127.0.2.3", "-p", "2100"}, &no_input);
    EXPECT_EQ(run.wait(), 3) << prog;
    // Only the start of the message is fixed here, so the reason the system gives for the failed
    // connection may vary.
    EXPECT_EQ(run.err.rfind("connect: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nskw = "), std::string::npos) << run.err;
  }
}

TEST(Arguments, NoEndpointIsTwo) {
  // With no descriptor left, the socket cannot be opened.
  PtyRun run = PtyRun::call([] {
    // Starts from a cleared state and fills in the address directly, since run_session is called
    // here without the argument parsing that comes before it in the real programs.
    cs = ConsoleState{};
    cs.servr.sin_addr.s_addr = htonl(0x7F000203);
    // Descriptors 0, 1 and 2 use up the three allowed, so opening a socket fails while standard
    // error can still carry the message.
    limit_descriptors_to_three();
    run_session();
  });
  // Status 2 sets this failure apart from a bad argument, which gives 1, and from a refused
  // connection, which gives 3.
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(run.err, "socket: Too many open files\n");
}

}  // namespace
