// Whole sessions of korcon and qencon against the test's own console, on a
// pseudo-terminal: what the console receives, what the user sees, the exit
// code and the terminal's echo.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "console_harness.h"

namespace {

// Plays scripted sessions between two client programs and a fake console on loopback addresses. A
// test lists the console's steps (text to send, a line to wait for, a hang-up), starts the client
// on a pseudo-terminal, then types and waits for screen text in turn. After wait() returns the
// exit code, it compares the bytes the console got with what the user saw. Most tests start the
// built program; the one-second time-out tests call run_session() in a child process, so that they
// can set the global cs first.
const std::string korcon = KORCON_PATH;
const std::string qencon = QENCON_PATH;
// Bytes sent ahead of the first text. The expected screens hold none of them, so the client has to
// consume them instead of printing them.
const std::string negotiation = "\xff\xfb\x01\xff\xfb\x03\xff\xfa\x18\x01\xff\xf0";
// Passed by address in the runs where nothing is typed; the other runs leave the argument out and
// drive the terminal with type().
const std::string no_input;

TEST(Session, ScriptThenEndedInputLogsOut) {
  for (const std::string& prog : {korcon, qencon}) {
    bool tli = prog == qencon;
    const char* addr = tli ? "127.0.2.21" : "127.0.2.20";
    // The three awaited lines are "show", the script's blank line and the logout "lo" that the
    // client sends when its input ends. The "#" line is shown on the screen but never reaches the
    // console.
    TestConsole console(addr, 2100,
                        {send(negotiation + "Welcome\r\n\r\nLocal> "), expect_line(),
                         send("show\r\nall idle\r\nLocal> "), expect_line(), send("Local> "),
                         expect_line(), send("\r\nLocal> ")});
    std::string script = temp_file("# look around\nshow\n\n");
    std::string trace = temp_dir() + "/trace";
    PtyRun run = PtyRun::exec(prog, {addr, "-p", "2100", "-f", script, "-t", trace}, &no_input);
    EXPECT_EQ(run.wait(), 0) << prog;
    EXPECT_EQ(console.received(), "show\r\rlo\r") << prog;
    // The prompt sent in answer to "lo" does not appear: after "all idle" there are two prompts,
    // one answering "show" and one answering the blank line.
    EXPECT_EQ(run.screen(),
              "Welcome\n\nLocal> # look around\nshow\nall idle\nLocal> Local> "
              "\nserver logged out\n")
        << prog;
    EXPECT_EQ(run.err, "") << prog;
    FILE* f = fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char got[256] = {};
    // 9 bytes of "Welcome" and a blank line, 5 of "show" and 9 of "all idle" make 23: prompts and
    // the script's comment stay out of the trace. The zeroed buffer keeps one byte spare, so the
    // text is terminated for the string comparison.
    EXPECT_EQ(fread(got, 1, sizeof got - 1, f), 23u);
    fclose(f);
    EXPECT_STREQ(got, "Welcome\n\nshow\nall idle\n") << prog;
  }
}

TEST(Session, BareAddressAndDashHReachPort2048) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"127.0.2.22"}, std::vector<std::string>{"-h", "127.0.2.22"}}) {
    TestConsole console("127.0.2.22", 2048, {send("Local> ")});
    PtyRun run = PtyRun::exec(korcon, args, &no_input);
    EXPECT_EQ(run.wait(), 0);
    // The console has no step left after its prompt, yet received() still holds the logout line
    // that arrives later.
    EXPECT_EQ(console.received(), "lo\r");
  }
}

TEST(Session, PasswordIsNotEchoedAndEndingThereIsSix) {
  TestConsole console("127.0.2.23", 2100,
                      {send(negotiation + "Local> "), expect_line(), send("Password> "),
                       expect_line(), send("\r\nPassword> ")});
  PtyRun run = PtyRun::exec(korcon, {"127.0.2.23", "-p", "2100"});
  ASSERT_TRUE(run.expect("Local> "));
  EXPECT_TRUE(run.echo_on());
  run.type("set priv\n");
  ASSERT_TRUE(run.expect("Password> "));
  // The prompt decides the echo: "Local> " leaves it on, "Password> " turns it off.
  EXPECT_TRUE(run.echo_becomes(false));
  run.type("secret\n");
  ASSERT_TRUE(run.expect("\nPassword> "));
  run.end_input();
  // Input that ends at a password prompt gives 6, where the same at "Local> " gives 0. The logout
  // line is sent in both cases.
  EXPECT_EQ(run.wait(), 6);
  EXPECT_TRUE(run.echo_on());
  EXPECT_EQ(console.received(), "set priv\rsecret\rlo\r");
  EXPECT_EQ(run.screen(), "Local> set priv\nPassword> \nPassword> \nserver logged out\n");
}

TEST(Session, InterruptAtPasswordGivesEchoBack) {
  TestConsole console("127.0.2.24", 2100, {send("# ")});
  PtyRun run = PtyRun::exec(korcon, {"127.0.2.24", "-p", "2100"});
  ASSERT_TRUE(run.expect("# "));
  // A bare "# " prompt is handled like a password prompt.
  EXPECT_TRUE(run.echo_becomes(false));
  // The terminal turns this byte into SIGINT. The client has to restore the echo before it exits,
  // or the user's shell would be left typing blind.
  run.type("\x03");
  EXPECT_EQ(run.wait(), 128 + SIGINT);
  EXPECT_TRUE(run.echo_on());
}

TEST(Session, ConsoleClosingAfterALineIsZero) {
  TestConsole console("127.0.2.25", 2100,
                      {send("Local> "), expect_line(), send("bye\r\n"), hang_up()});
  PtyRun run = PtyRun::exec(korcon, {"127.0.2.25", "-p", "2100"});
  ASSERT_TRUE(run.expect("Local> "));
  run.type("lo\n");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(console.received(), "lo\r");
  // A console that hangs up by itself brings no "server logged out" line, unlike a session ended
  // by the client's logout.
  EXPECT_EQ(run.screen(), "Local> lo\nbye\n");
}

TEST(Session, NoPromptIsFour) {
  for (const std::string& prog : {korcon, qencon}) {
    // "Local>" lacks the trailing blank that prompts have in the other tests, so it is shown as
    // plain text and the hang-up finds no prompt seen.
    TestConsole console("127.0.2.26", 2100, {send("Welcome\r\nLocal>"), hang_up()});
    PtyRun run = PtyRun::exec(prog, {"127.0.2.26", "-p", "2100"}, &no_input);
    EXPECT_EQ(run.wait(), 4) << prog;
    EXPECT_EQ(run.err, prog + ": no RCF prompt\n");
    EXPECT_EQ(run.screen(), "Welcome\nLocal>");
  }
}

TEST(Session, TraceFileThatCannotBeMadeCostsOnlyTheTrace) {
  TestConsole console("127.0.2.27", 2100, {send("hi\r\nLocal> ")});
  PtyRun run =
      PtyRun::exec(korcon, {"127.0.2.27", "-p", "2100", "-t", "/nonexistent/dir/trace"}, &no_input);
  EXPECT_EQ(run.wait(), 0);
  // A path that cannot be opened gives this single line; a file refused for what it is adds a
  // second line with the reason, as the next test shows.
  EXPECT_EQ(run.err, "can not open trace file /nonexistent/dir/trace\n");
  EXPECT_EQ(console.received(), "lo\r");
}

// A trace name someone planted: the file behind it keeps every byte, the
// refusal is said, and the session runs without a trace.
TEST(Session, PlantedTraceNameIsRefused) {
  std::string dir = temp_dir();
  std::string victim = dir + "/victim", link = dir + "/trace", fifo = dir + "/fifo",
              second = dir + "/second", foreign = dir + "/foreign";
  std::ofstream(victim, std::ios::trunc) << "precious\n";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // Opening a FIFO for writing normally blocks until a reader comes, so this case also shows that
  // the session does not hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A hard link: writing or truncating through this name would change the victim itself.
  ASSERT_EQ(::link(victim.c_str(), second.c_str()), 0);
  std::ofstream(foreign) << "precious\n";
  bool given_away = chown(foreign.c_str(), 65534, 65534) == 0;  // only root can
  struct {
    std::string path, refused;
  } cases[] = {{link, "a symbolic link"},
               {fifo, "not a regular file"},
               {second, "a file with more than one name"},
               {foreign, "a file of another user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // If chown failed, the file still belongs to the user running the test and there is no foreign
    // owner to refuse.
    if (c.path == foreign && !given_away) continue;
    // Rewriting in place keeps the same inode, so the symbolic and the hard link still lead to
    // this file, and damage from one case does not fail the next.
    std::ofstream(victim, std::ios::trunc) << "precious\n";
    TestConsole console("127.0.2.29", 2100, {send("hi\r\nLocal> ")});
    PtyRun run = PtyRun::exec(korcon, {"127.0.2.29", "-p", "2100", "-t", c.path}, &no_input);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.err, "can not open trace file " + c.path + "\nrefused trace file " + c.path +
                           ": " + c.refused + "\n");
    for (const std::string& kept_at : {victim, foreign}) {
      std::stringstream kept;
      kept << std::ifstream(kept_at).rdbuf();
      EXPECT_EQ(kept.str(), "precious\n") << kept_at;
    }
  }
}

TEST(Session, EscapeToAMissingThenAnExistingScript) {
  std::string script = temp_file("#from the script\nshow\n");
  TestConsole console(
      "127.0.2.28", 2100,
      {send("Local> "), expect_line(), send("Local> "), expect_line(), send("Local> ")});
  PtyRun run = PtyRun::exec(korcon, {"127.0.2.28", "-p", "2100", "-e", "~"});
  ASSERT_TRUE(run.expect("Local> "));
  // With "-e ~" a line starting with "~" names a script to read from and is not sent to the
  // console.
  run.type("~/no/such/script\n");
  ASSERT_TRUE(run.expect("Enter new script file: "));
  ASSERT_TRUE(run.expect_err("can not open /no/such/script\n"));
  // After the failed open, a line without the escape character is an ordinary console line again:
  // "x" is sent, not opened as a file.
  run.type("x\n");
  ASSERT_TRUE(run.expect("x\nLocal> "));
  run.type("~" + script + "\n");
  ASSERT_TRUE(run.expect("input redirected from " + script + "\n#from the script\n"));
  ASSERT_TRUE(run.expect("Local> "));
  run.end_input();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.err, "can not open /no/such/script\n");
  EXPECT_EQ(console.received(), "x\rshow\rlo\r");
}

// The time-outs below run the session in a child of the test with the
// prompt time-out cut to one second through the session's own setting.
PtyRun session_with_timer(const char* addr, const std::string* script_text) {
  std::string script = script_text ? temp_file(*script_text) : std::string();
  return PtyRun::call([addr, script] {
    // Starts from default state whatever the parent's cs held; the settings below must follow, or
    // this would wipe them.
    cs = ConsoleState{};
    inet_pton(AF_INET, addr, &cs.servr.sin_addr);
    cs.portnum = 2100;
    // Without a script cs.inp keeps its default, and the session reads what the test types.
    if (!script.empty()) cs.inp = open(script.c_str(), O_RDONLY);
    cs.timer = 1;
    run_session();
  });
}

// The name is plain "korcon" because session_with_timer leaves progname at its default; the real
// program prints the path it was started with.
const std::string timeout_message = "\nkorcon: Prompt timeout. Ctrl-C, to abort:";

TEST(Session, TimeoutInAScriptIsFiveOrSixAtAPassword) {
  struct Case {
    const char* addr;
    const char* prompt;
    int code;
  };
  const std::string script = "a\n";
  for (const Case& c : {Case{"127.0.2.30", "Local> ", 5}, Case{"127.0.2.31", "Password> ", 6}}) {
    // The console takes the line and never answers, which lets the timer run out. The prompt seen
    // before that line selects 5 or 6.
    TestConsole console(c.addr, 2100, {send(c.prompt), expect_line()});
    PtyRun run = session_with_timer(c.addr, &script);
    EXPECT_EQ(run.wait(), c.code) << c.prompt;
    EXPECT_EQ(run.err, timeout_message) << c.prompt;
    // No "lo" follows: a timed-out script ends without a logout, and without waiting for an answer
    // to the message.
    EXPECT_EQ(console.received(), "a\r") << c.prompt;
    EXPECT_TRUE(run.echo_on());
  }
}

TEST(Session, TimeoutAtTheTerminalAnsweredWithInterruptIsFive) {
  TestConsole console("127.0.2.32", 2100, {send("Local> "), expect_line()});
  PtyRun run = session_with_timer("127.0.2.32", nullptr);
  ASSERT_TRUE(run.expect("Local> "));
  run.type("a\n");
  ASSERT_TRUE(run.expect_err("abort:"));
  EXPECT_EQ(run.err, timeout_message);
  run.type("\x03");
  // Ctrl-C in answer to the time-out question gives 5, not the 128 + SIGINT it gives at a password
  // prompt.
  EXPECT_EQ(run.wait(), 5);
}

TEST(Session, TimeoutAtTheTerminalAnsweredOtherwiseGoesOn) {
  // Two awaited lines in a row keep the console silent after "a", which causes the time-out, and
  // let it answer once "b" has come.
  TestConsole console("127.0.2.33", 2100,
                      {send("Local> "), expect_line(), expect_line(), send("Local> ")});
  PtyRun run = session_with_timer("127.0.2.33", nullptr);
  ASSERT_TRUE(run.expect("Local> "));
  run.type("a\n");
  ASSERT_TRUE(run.expect_err("abort:"));
  run.type("yes\n");  // only its first character counts, none of it is sent
  run.type("b\n");
  ASSERT_TRUE(run.expect("b\nLocal> "));
  run.end_input();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(console.received(), "a\rb\rlo\r");
  EXPECT_EQ(run.err, timeout_message);
}

// The real program with its own five-second time-out, once.
TEST(Session, KorconTimesOutAtTheTerminal) {
  TestConsole console("127.0.2.34", 2100, {send("Local> "), expect_line()});
  PtyRun run = PtyRun::exec(korcon, {"127.0.2.34", "-p", "2100"});
  ASSERT_TRUE(run.expect("Local> "));
  run.type("a\n");
  ASSERT_TRUE(run.expect_err("abort:"));
  EXPECT_EQ(run.err, "\n" + korcon + ": Prompt timeout. Ctrl-C, to abort:");
  run.type("\x03");
  EXPECT_EQ(run.wait(), 5);
}

// The last two numbers carry over: 1 * 256 + 258 = 514 = 2 * 256 + 2.
TEST(Session, QenconReachesNumbersThatSpillOver) {
  // 127.0.1.258 is 127.0.2.2 when the numbers are not range-checked.
  TestConsole console("127.0.2.2", 2100, {send("Local> ")});
  PtyRun run = PtyRun::exec(qencon, {"127.0.1.258", "-p", "2100"}, &no_input);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(console.received(), "lo\r");
}

}  // namespace
