// korsim's console driven by the real clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "console_harness.h"
#include "tests/support/tools.h"

namespace {

const std::string korcon = KORCON_PATH;
const std::string qencon = QENCON_PATH;
// Passed as stdin_text, this gives the client an empty file instead of the terminal, so reading
// standard input ends at once.
const std::string no_input;

// korsim with the console on addr:2200, its event lines collected.
class Korsim {
 public:
  explicit Korsim(const char* addr, std::vector<std::string> extra = {}) {
    int p[2];
    if (pipe(p) < 0) abort();
    std::vector<std::string> args = {KORSIM_PATH, std::string("--addr=") + addr,
                                     "--console-port=2200", "--time-limit=60"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      close(p[0]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(98);
    }
    // The parent's copy of the write end has to go, or fgets in wait_for() would not see the end
    // of the stream when korsim stops.
    close(p[1]);
    out_ = fdopen(p[0], "r");
    // Waiting for this line keeps a test from starting its client before korsim listens. A
    // constructor cannot use ASSERT, so a failure here does not stop the test.
    EXPECT_TRUE(wait_for("listening on")) << events;
  }
  ~Korsim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(out_);
  }
  // Reads event lines until one contains text.
  bool wait_for(const std::string& text) {
    // Each call goes on from the first unread line, so text that an earlier call has already
    // passed is not found again; look in events for that. There is no timeout here: the call waits
    // until a matching line comes or korsim closes its output.
    char line[1024];
    while (fgets(line, sizeof line, out_) != nullptr) {
      events += line;
      if (std::string(line).find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string events;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(KorsimConsole, BuiltInDialogueWithBothClients) {
  for (const std::string& prog : {korcon, qencon}) {
    // Each client has a server address of its own, so the second korsim does not bind where the
    // first has just stopped.
    const char* addr = prog == korcon ? "127.0.2.40" : "127.0.2.41";
    Korsim sim(addr, {"--console", "--console-delay=1"});
    // The script holds no logout; the "lo" among the expected events is sent by the client itself
    // once the script is used up.
    std::string script = temp_file("show\nset privileged\nsecret\n");
    PtyRun run = PtyRun::exec(prog, {addr, "-p", "2200", "-f", script}, &no_input);
    EXPECT_EQ(run.wait(), 0) << run.err;
    // Events are collected only while wait_for() reads, so it must get to the closing line before
    // the whole dialogue can be compared.
    ASSERT_TRUE(sim.wait_for("korsim[console]: closed"));
    EXPECT_NE(sim.events.find("korsim[console]: received \"show\"\n"
                              "korsim[console]: received \"set privileged\"\n"
                              "korsim[console]: received a password of 6 characters\n"
                              "korsim[console]: received \"lo\"\n"
                              "korsim[console]: logged out\n"),
              std::string::npos)
        << sim.events;
    std::string screen = run.screen();
    // The byte 255 opens each telnet command, so none may be left in what the user sees.
    EXPECT_EQ(screen.find("\xff"), std::string::npos);
    EXPECT_NE(screen.find("korsim print server console\n\nLocal> show\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Local> set privileged\nPassword> \nLocal> \nserver logged out\n"),
              std::string::npos)
        << screen;
  }
}

TEST(KorsimConsole, LoginPromptLeftUnansweredIsSix) {
  Korsim sim("127.0.2.42", {"--console-login"});
  PtyRun run = PtyRun::exec(korcon, {"127.0.2.42", "-p", "2200"}, &no_input);
  EXPECT_EQ(run.wait(), 6);
  // The logout "lo" is the answer at the login prompt, told by its length.
  ASSERT_TRUE(sim.wait_for("received a password of 2 characters"));
}

TEST(KorsimConsole, ScriptedDialogue) {
  // The doubled backslashes reach korsim as escapes in the dialogue's text; \s stands for the
  // blank that ends a prompt, as the screen compared below shows.
  std::string dialogue = temp_file(
      "# a console that greets, takes one command and asks a password\n"
      "send \\xff\\xfd\\x01Hello\\r\\nLocal>\\s\n"
      "expect show ports\n"
      "send port 1 idle\\r\\nPassword>\\s\n"
      "expect pw\n"
      "send Local>\\s\n");
  Korsim sim("127.0.2.43", {"--console-script=" + dialogue});
  // The dialogue expects two lines and the script has a third: the last "show" comes after the
  // dialogue has run out and is still recorded.
  std::string script = temp_file("show ports\npw\nshow\n");
  PtyRun run = PtyRun::exec(korcon, {"127.0.2.43", "-p", "2200", "-f", script}, &no_input);
  EXPECT_EQ(run.wait(), 0);
  ASSERT_TRUE(sim.wait_for("logged out"));
  EXPECT_EQ(sim.events.find("unexpected"), std::string::npos) << sim.events;
  EXPECT_NE(sim.events.find("received \"show ports\"\nkorsim[console]: received \"pw\"\n"
                            "korsim[console]: received \"show\"\n"),
            std::string::npos)
      << sim.events;
  // rfind with position 0 checks the start of the screen. Neither "show ports" nor "pw" appears
  // there, while the last "show" does.
  EXPECT_EQ(run.screen().rfind("Hello\nLocal> port 1 idle\nPassword> Local> show\n", 0), 0u)
      << run.screen();
}

TEST(KorsimConsole, SilentConsoleTimesTheScriptOut) {
  Korsim sim("127.0.2.44", {"--console", "--console-silent-after=1"});
  std::string script = temp_file("show\nshow\n");
  // Runs the session function in a forked child instead of the program, so that its state can be
  // set directly. If run_session() returned, the child would exit with 99, not the 5 expected
  // below.
  PtyRun run = PtyRun::call([script] {
    // The child inherits the test process's globals, so the state is reset before the fields are
    // filled.
    cs = ConsoleState{};
    inet_pton(AF_INET, "127.0.2.44", &cs.servr.sin_addr);
    cs.portnum = 2200;
    cs.inp = open(script.c_str(), 0);
    cs.timer = 1;  // the session's own setting, cut short
    run_session();
  });
  EXPECT_EQ(run.wait(), 5);
  EXPECT_TRUE(sim.wait_for("silent"));
}

// A person at a real telnet client: a login, one command, a logout; the
// password is not shown and every command only once.
TEST(KorsimConsole, RealTelnetClient) {
  const std::string telnet = "/usr/bin/inetutils-telnet";  // Debian's inetutils-telnet
  KOR_NEED_TOOL(telnet.c_str(), "inetutils-telnet");
  Korsim sim("127.0.2.46", {"--console-login"});
  // Without stdin_text telnet reads from the pseudo-terminal, as it would with a person typing.
  PtyRun run = PtyRun::exec(telnet, {"127.0.2.46", "2200"});
  // expect() searches everything shown so far, so each awaited text must be one that has not
  // appeared yet; otherwise the next line would be typed too early.
  ASSERT_TRUE(run.expect("\n# ")) << run.screen();
  // The Enter key sends a carriage return, not a line feed.
  run.type("secret\r");
  ASSERT_TRUE(run.expect("Local> ")) << run.screen();
  run.type("show\r");
  ASSERT_TRUE(run.expect("Port 1: idle")) << run.screen();
  run.type("lo\r");
  ASSERT_TRUE(run.expect("Logged out\n")) << run.screen();
  EXPECT_EQ(run.wait(), 0) << run.err;
  EXPECT_NE(run.err.find("Connection closed by foreign host."), std::string::npos) << run.err;
  ASSERT_TRUE(sim.wait_for("korsim[console]: closed"));
  EXPECT_NE(sim.events.find("korsim[console]: received a password of 6 characters\n"
                            "korsim[console]: received \"show\"\n"
                            "korsim[console]: received \"lo\"\n"
                            "korsim[console]: logged out\n"),
            std::string::npos)
      << sim.events;
  std::string screen = run.screen();
  // Nothing stands between the "# " prompt and the line's end, which is where an echoed password
  // would show.
  EXPECT_NE(screen.find("korsim print server console\n\n# \nLocal> show\n\nServer KORSIM"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Local> lo\nLogged out\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
  // First and last match are the same place, so the command appears once and is not echoed by both
  // the terminal and the console.
  EXPECT_EQ(screen.find("show"), screen.rfind("show")) << screen;
  EXPECT_EQ(screen.find("Unknown command"), std::string::npos) << screen;
}

// A client that answers the console's negotiation, every byte in a write of
// its own: the console takes the commands apart across its reads, refuses
// what it does not do, and echoes each character as it comes (the byte 255
// as IAC IAC), erasing too.
TEST(KorsimConsole, TelnetClientSendingByteByByte) {
  Korsim sim("127.0.2.47", {"--console"});
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2200);
  inet_pton(AF_INET, "127.0.2.47", &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int one = 1;
  // Without TCP_NODELAY the system could gather these single-byte writes into one segment, and
  // commands would no longer be split across the console's reads.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string got;
  // got keeps growing over both calls, so the final comparison covers the whole session. The read
  // blocks, and the loop also ends when the console closes the connection.
  auto read_until = [&](const std::string& text) {
    char b[512];
    ssize_t n;
    while (got.find(text) == std::string::npos && (n = read(fd, b, sizeof b)) > 0) got.append(b, n);
  };
  const std::string opening =
      "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0"
      "\r\nkorsim print server console\r\n\r\nLocal> ";
  read_until("Local> ");
  EXPECT_EQ(got, opening);
  // The length 23 is given because the literal holds a NUL that would otherwise end it. The typed
  // part is "sh", the byte 255 doubled, an erase, "ox", an erase and "w", which leaves "show". The
  // first command ends in CR NUL and the second in CR LF, and both have to count as one line end.
  const std::string answer = std::string(
                                 "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x18\xff\xfa\x18\x00vt100\xff\xf0"
                                 "\xff\xfb\x1f",
                                 23) +
                             "sh\xff\xff\x7fox\x7fw\r" + std::string(1, '\0') + "lo\r\n";
  for (char c : answer) {
    ASSERT_EQ(write(fd, &c, 1), 1);
    // The pause gives the console time to read each byte before the next one arrives.
    usleep(2000);
  }
  read_until("Logged out\r\n");
  close(fd);
  // The byte 255, typed as IAC IAC, comes back as IAC IAC too.
  EXPECT_EQ(got, opening + "\xff\xfe\x1f" + "sh\xff\xff\b \box\b \bw\r\n" +
                     "\r\nServer KORSIM    Ports 2    Uptime 0 00:00:01\r\nPort 1: idle     Port "
                     "2: idle\r\n\r\n"
                     "Local> lo\r\nLogged out\r\n");
  ASSERT_TRUE(sim.wait_for("logged out"));
  EXPECT_NE(sim.events.find("received \"show\"\nkorsim[console]: received \"lo\"\n"),
            std::string::npos)
      << sim.events;
}

// A value out of range, one that is no number, an empty one and a missing one all have to end
// korsim with exit code 2.
TEST(KorsimConsole, BadOptions) {
  for (const char* bad : {"--console-port=0", "--console-port=x", "--console-delay=-1",
                          "--console-silent-after=", "--console-script"}) {
    std::string cmd = std::string(KORSIM_PATH) + " --addr=127.0.2.45 " + bad + " 2>/dev/null";
    int st = system(cmd.c_str());
    // system() returns a wait status, so the exit code has to be taken out of it; a shell ended by
    // a signal fails the check too.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << bad;
  }
}

}  // namespace
