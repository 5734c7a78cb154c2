/*
 * Gives tests a fresh global sender, a readable log and input files on disk. reset_sender() must
 * run before log_text(), since it opens the log and keeps its path in current_log for reading
 * back. The other functions share no state.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sstream>

#include "common/clock.h"
#include "sender/state.h"

namespace {

std::string current_log;

time_t fixed_now() { return static_cast<time_t>(start_time); }
unsigned no_sleep(unsigned) { return 0; }

}  // namespace

void reset_sender(const std::string& log_path) {
  // stderr belongs to the whole process, so it stays open.
  if (sender.lfp != nullptr && sender.lfp != stderr) fclose(sender.lfp);
  // Rebuilding in place keeps the object's address but forgets lfp, so the old log must be closed
  // first.
  sender.~SenderState();
  new (&sender) SenderState();
  current_log = log_path;
  sender.lfp = fopen(log_path.c_str(), "w");
  sender.timestamp = static_cast<time_t>(start_time);
  kor_clock = {fixed_now, no_sleep};
  setenv("TZ", "UTC", 1);
  tzset();
}

std::string log_text() {
  // Buffered text would otherwise be missing from the file read by path.
  fflush(sender.lfp);
  return read_file(current_log);
}

std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The length test keeps indexes 0 to 8 in range; "14:07:09 Done" becomes "@ Done".
    bool stamped = line.size() >= 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ' &&
                   isdigit(static_cast<unsigned char>(line[0])) &&
                   isdigit(static_cast<unsigned char>(line[7]));
    lines.push_back(stamped ? "@ " + line.substr(9) : line);
  }
  return lines;
}

void install_templates(const std::string& root) {
  make_dir(root + "/usr");
  make_dir(root + "/usr/kor");
  make_dir(root + "/usr/kor/bin");
  for (const char* name : {"psbsd1", "psbsd2", "psbsd3"})
    write_file(root + "/usr/kor/bin/" + name, read_file(std::string(TEMPLATE_DIR) + "/" + name));
}

void make_spool(const std::string& dir, const std::string& cf,
                const std::vector<std::string>& lines) {
  make_dir(dir);
  write_file(dir + "/lock", "4711\n" + cf + "\n");
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  write_file(dir + "/" + cf, text);
}
