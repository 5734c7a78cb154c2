/*
 * Whole-file reads and writes, planted names and temporary folders for the tests, done with plain
 * system calls and streams. Most failures are not reported: a read gives an empty string, a
 * listing an empty vector, and folder creation ignores its result. A temporary root builds on a
 * temporary folder, so its subfolders and files go when the base destructor removes the tree.
 */
#include "files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kor_test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that did not open supplies no characters here, so the result is the empty string, the
  // same as for an empty file.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // An explicit chmod is not cut down by the umask and also changes a file that already existed.
  if (mode != -1) chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool plant(const std::string& path, const std::string& victim, Plant how) {
  switch (how) {
    case Plant::symbolic_link:
      return symlink(victim.c_str(), path.c_str()) == 0;
    case Plant::second_name:
      return link(victim.c_str(), path.c_str()) == 0;
    case Plant::fifo:
      return mkfifo(path.c_str(), 0600) == 0;
    case Plant::foreign_file:
      if (geteuid() != 0) return false;
      write_file(path, read_file(victim));
      return chown(path.c_str(), 65534, 65534) == 0;
  }
  return false;
}

void make_dir(const std::string& path, int mode) { mkdir(path.c_str(), static_cast<mode_t>(mode)); }

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link to a folder goes to unlink below and its target
  // stays untouched.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    // rmdir takes only an empty folder, so the entries must go first.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters inside tmpl itself, so path is taken from it afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path = tmpl;
}

TempDir::~TempDir() { remove_tree(path); }

KorRoot::KorRoot(const std::string& prefix, std::initializer_list<const char*> subdirs)
    : TempDir(prefix) {
  // Each call makes one level only, so a parent must be listed before its child: "usr", then
  // "usr/kor".
  for (const char* sub : subdirs) make_dir(path + "/" + sub);
}

void KorRoot::printcap(const std::string& text) const { write_file(path + "/etc/printcap", text); }

std::string KorRoot::file(const std::string& name, const std::string& text) const {
  write_file(path + "/" + name, text);
  return path + "/" + name;
}

std::string job_log_path(const std::string& root) {
  for (const std::string& name : files_in(root + "/tmp"))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
      return root + "/tmp/" + name;
  return "";
}

std::string job_log(const std::string& root) {
  std::string p = job_log_path(root);
  return p.empty() ? "" : read_file(p);
}

}  // namespace kor_test
