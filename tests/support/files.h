// Files for the tests: read and write them whole, list a folder, and
// temporary folders (a KOR_ROOT among them) removed with all they hold.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace kor_test {

// The whole file; "" when it cannot be read.
std::string read_file(const std::string& path);
// Writes bytes to path, replacing what was there; mode, when not -1, is
// given to the file afterwards.
void write_file(const std::string& path, const std::string& bytes, int mode = -1);
// true when path names anything, a link that leads nowhere included.
bool exists(const std::string& path);
void make_dir(const std::string& path, int mode = 0755);
// The names in dir that do not start with '.', in the order the folder
// gives them.
std::vector<std::string> files_in(const std::string& dir);
// Removes path and, when it is a folder, everything in it; links are removed,
// never followed.
void remove_tree(const std::string& path);

// What someone may have planted at a name before a program writes there.
enum class Plant {
  symbolic_link,  // a symbolic link to victim
  second_name,    // a hard link: victim under a second name
  fifo,           // a FIFO (victim is not used)
  foreign_file,   // a file of another user (uid 65534) holding victim's bytes; needs root
};
// Plants at path; false when it could not be done (a foreign file without root).
bool plant(const std::string& path, const std::string& victim, Plant how);

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// A temporary KOR_ROOT with the given subfolders (etc/ for the printcap,
// tmp/ for the logs, out/ for korsim's files).
class KorRoot : public TempDir {
 public:
  explicit KorRoot(const std::string& prefix = "kor-root",
                   std::initializer_list<const char*> subdirs = {"etc", "tmp"});

  void printcap(const std::string& text) const;
  // Writes a file under the root and returns its path.
  std::string file(const std::string& name, const std::string& text) const;
  std::string out() const { return path + "/out"; }
};

// The job log a sender left in root/tmp (its only *.log); "" when none.
std::string job_log_path(const std::string& root);
// That log's text; "" when there is none yet.
std::string job_log(const std::string& root);

}  // namespace kor_test
