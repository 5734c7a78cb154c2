// Every program answers a lone --help and --version on standard output and
// exits 0 without touching anything; the programs that take no arguments
// refuse any other with their usage line and 2; the senders add their usage
// line to the too-few-arguments exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace kor_test;

namespace {

std::vector<std::string> programs() {
  std::vector<std::string> out;
  std::stringstream list(KOR_PROGRAMS);
  for (std::string path; std::getline(list, path, ':');)
    if (!path.empty()) out.push_back(path);
  return out;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The revisions of the programs that have their own.
const std::map<std::string, std::string> revisions = {
    {"korsend", "4.3"},   {"korsend-4.2", "4.2"}, {"korsend-sock", "4.0"},
    {"qensend", "2.0.0"}, {"korcon", "3.0.0"},    {"qencon", "2.0.0"},
};

// program with args under KOR_ROOT root, its output and errors into capture.
Launch launch(const std::string& program, const std::vector<std::string>& args,
              const std::string& root, const TempDir& capture) {
  Launch l;
  l.program = program;
  l.args = args;
  l.root = root;
  l.env = sanitizer_exit_codes();
  l.output = capture / "out";
  l.error = capture / "err";
  return l;
}

struct Outcome {
  Finished end;
  std::string out, err;
};

// Runs program with args in an empty working folder, KOR_ROOT an empty
// folder too, and checks that both stay empty.
Outcome run_untouching(const std::string& program, const std::vector<std::string>& args) {
  TempDir cwd("usage-cwd"), root("usage-root"), capture("usage-out");
  Launch l = launch(program, args, root.path, capture);
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) ADD_FAILURE() << "getcwd";
  if (chdir(cwd.path.c_str()) != 0) ADD_FAILURE() << "chdir " << cwd.path;
  Outcome o;
  o.end = run(l, 5);
  if (chdir(here) != 0) ADD_FAILURE() << "chdir back";
  o.out = read_file(capture / "out");
  o.err = read_file(capture / "err");
  EXPECT_TRUE(files_in(cwd.path).empty()) << program << " left a file in its working folder";
  EXPECT_TRUE(files_in(root.path).empty()) << program << " left a file under KOR_ROOT";
  return o;
}

TEST(Usage, TheTableHoldsEveryProgram) {
  // The nine programs are always built; the spooler adapters join when they are.
  EXPECT_GE(programs().size(), 9u) << KOR_PROGRAMS;
}

TEST(Usage, HelpPrintsTheUsageOnStandardOutputAndDoesNothingElse) {
  for (const std::string& p : programs()) {
    std::string name = base_name(p);
    Outcome o = run_untouching(p, {"--help"});
    EXPECT_FALSE(o.end.timed_out) << name << " --help did not return at once";
    EXPECT_EQ(o.end.status, 0) << name;
    EXPECT_EQ(o.out.rfind("usage: " + name, 0), 0u) << name << ":\n" << o.out;
    EXPECT_GT(std::count(o.out.begin(), o.out.end(), '\n'), 1)
        << name << " has no more than a usage line";
    EXPECT_EQ(o.err, "") << name;
  }
}

TEST(Usage, VersionNamesTheProgramItsRevisionAndTheSuitesVersion) {
  for (const std::string& p : programs()) {
    std::string name = base_name(p);
    Outcome o = run_untouching(p, {"--version"});
    EXPECT_EQ(o.end.status, 0) << name;
    std::string suite = "(kor " KOR_VERSION ")\n";
    auto rev = revisions.find(name);
    if (rev != revisions.end()) {
      EXPECT_EQ(o.out, name + " " + rev->second + " " + suite) << name;
    } else {  // a revision of its own is the program's to give
      EXPECT_EQ(o.out.rfind(name + " ", 0), 0u) << name << ": " << o.out;
      EXPECT_TRUE(o.out.size() > suite.size() && o.out.substr(o.out.size() - suite.size()) == suite)
          << name << ": " << o.out;
    }
    EXPECT_EQ(o.err, "") << name;
  }
}

TEST(Usage, ProgramsWithoutArgumentsRefuseAnyWithTheUsageLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"x"}, {"--helpx"}, {"-h"}, {"--help", "--version"}, {"--version", "x"}};
  for (const std::string& p : programs()) {
    std::string name = base_name(p);
    if (name != "tallyd" && name != "tallyout") continue;
    for (const auto& args : bad) {
      Outcome o = run_untouching(p, args);
      EXPECT_FALSE(o.end.timed_out) << name << " " << args[0];
      EXPECT_EQ(o.end.status, 2) << name << " " << args[0];
      EXPECT_EQ(o.err, "usage: " + name + "\n") << name << " " << args[0];
      EXPECT_EQ(o.out, "") << name << " " << args[0];
    }
  }
}

TEST(Usage, SendersGivenTooFewArgumentsLogExitTwoAndShowTheUsageLine) {
  for (const std::string& p : programs()) {
    std::string name = base_name(p);
    if (name.find("send") == std::string::npos) continue;
    std::string fallback = name == "qensend" ? "/tmp/QENlog" : "/tmp/KORlog";
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"lp1"}}) {
      KorRoot root("usage-sender");
      TempDir capture("usage-out");
      Finished end = run(launch(p, args, root.path, capture), 5);
      EXPECT_EQ(end.status, 2) << name;
      EXPECT_EQ(read_file(capture / "err"),
                "usage: " + name + " printer job-id [option ...] [-fp parameter ...]\n")
          << name;
      std::string log = job_log_path(root.path);
      std::string text = read_file(log.empty() ? root.path + fallback : log);
      std::string want =
          "Not enough parameters specified (" + std::to_string(args.size() + 1) + " vs. 3\n";
      EXPECT_TRUE(text.size() >= want.size() && text.substr(text.size() - want.size()) == want)
          << name << ":\n"
          << text;
    }
  }
}

}  // namespace
