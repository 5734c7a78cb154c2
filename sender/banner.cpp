// The banner page: a separator sheet naming host, user, file, job and class,
// built from the job's control file and written to the banner file in the
// printer's spool directory. PCL printers get a text banner framed by rows
// of "X"; every other printer a PostScript banner made of three templates
// around the job's definitions.
#include "sender/banner.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/paths.h"
#include "common/private_file.h"
#include "sender/log.h"
#include "sender/state.h"

const char* const korsend_tray[16] = {
    "\033&l0H",  "\033&l1H",  "\033&l4H",  "\033&l5H",  "\033&l0H",  "\033&l0H",
    "\033&l0H",  "\033&l0H",  "\033&l0H",  "\033&l10H", "\033&l11H", "\033&l12H",
    "\033&l13H", "\033&l14H", "\033&l15H", "\033&l16H",
};

const char* const korsend_pstray[10] = {"0", "1", "2", "3", "1", "2", "3", "4", "5", "6"};

namespace {

const char* const tray_42[16] = {
    "\033&l1H",  "\033&l0H",  "\033&l0H",  "\033&l4H",  "\033&l5H",  "\033&l0H",
    "\033&l0H",  "\033&l0H",  "\033&l0H",  "\033&l10H", "\033&l11H", "\033&l12H",
    "\033&l13H", "\033&l14H", "\033&l15H", "\033&l16H",
};
const char* const pstray_42[10] = {"0", "0", "1", "2", "1", "2", "3", "4", "5", "6"};
const char* const tray_40[16] = {
    "\033&l1h",  "\033&l0h",  "\033&l0h",  "\033&l4h",  "\033&l5h",  "\033&l0h",
    "\033&l0h",  "\033&l0h",  "\033&l0h",  "\033&l10h", "\033&l11h", "\033&l12h",
    "\033&l13h", "\033&l14h", "\033&l15h", "\033&l16h",
};

}  // namespace

const BannerForm korsend_banner = {korsend_tray, 16, korsend_pstray, 10, true, false, true, false};
const BannerForm korsend_42_banner = {tray_42, 16, pstray_42, 10, false, false, true, false};
const BannerForm korsend_40_banner = {tray_40, 16, nullptr, 0, false, true, false, true};

void clean_buf(void* buf, std::size_t count) { memset(buf, 0, count); }

char latin1_char(const char*& p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  auto more = [u](int i) { return u[i] >= 0x80 && u[i] <= 0xBF; };
  unsigned long code = u[0];
  int length = 1;
  if (u[0] >= 0xC2 && u[0] <= 0xDF && more(1)) {
    code = (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu);
    length = 2;
  } else if (u[0] >= 0xE0 && u[0] <= 0xEF && more(1) && more(2)) {
    code = (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
    length = code >= 0x800 && (code < 0xD800 || code > 0xDFFF) ? 3 : 1;
  } else if (u[0] >= 0xF0 && u[0] <= 0xF4 && more(1) && more(2) && more(3)) {
    code = (u[0] & 0x07ul) << 18 | (u[1] & 0x3Ful) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
    length = code >= 0x10000 && code <= 0x10FFFF ? 4 : 1;
  }
  if (length == 1) code = u[0];  // not UTF-8: the byte is taken as Latin-1
  p += length;
  if (code > 0xFF || (code >= 0x80 && code <= 0x9F)) return '?';
  return static_cast<char>(code);
}

void get_bd() {
  char* b = sender.b_temp.data();
  std::size_t n = sender.b_temp.size();
  if (n == 0) return;
  memmove(b, b + 1, n);  // the terminator moves along
  --n;
  if (n > 0 && b[n - 1] == '\n') b[n - 1] = '\0';
}

namespace {

// A fatal line: what failed, and the path it failed on.
void log_failure(const char* what, const char* path) { write_errorf("%s: %s", what, path); }

void strip_newline(char* text) {
  std::size_t n = strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
}

// A tray number outside the build's table selects tray 0.
const char* tray_entry(const char* const* table, int count, int index, const char* which) {
  if (index >= 0 && index < count) return table[index];
  logprintf("         %s %d is not in the tray table, tray 0 used\n", which, index);
  return table[0];
}

// The standard local-time text of the run's start without its weekday:
// "Mmm dd hh:mm:ss yyyy\n". Empty when the time cannot be shown.
void date_text(char* out, std::size_t room) {
  char when[64] = {};
  out[0] = '\0';
  if (ctime_r(&sender.timestamp, when) == nullptr || strlen(when) < 5) return;
  FixedText<64> date;
  if (date.assign(when + 4) && date.size() < room) memcpy(out, date.c_str(), date.size() + 1);
}

void x_row(FILE* b) {
  for (int i = 0; i < 8; ++i) fputs("XXXXXXXXXX", b);
}

// The text banner. The sockets build's form resets the printer first, ends
// every line with a line feed alone, and closes with tray 0 and an "E".
void text_banner(FILE* b) {
  const BannerForm& form = *sender.banner_form;
  const char* first_end = form.lf_text ? "\n" : "\n\r";
  const char* blank_end = form.lf_text ? "\n" : " \r\n";
  const char* end = form.lf_text ? "\n" : "\r\n";
  char date[64];
  date_text(date, sizeof date);
  if (form.lf_text) fputs("\033E", b);
  fputs(tray_entry(sender.tray, sender.tray_count, sender.tray_index, "Tray"), b);
  x_row(b);
  fputs(first_end, b);
  fprintf(b, "%s Korvane Printer:%s%s", sender.brand.c_str(), sender.banner_printer.c_str(),
          blank_end);
  fprintf(b, "Printer IP: %s%s", sender.banner_ip.c_str(), blank_end);
  fprintf(b, "HOST: %s%s", sender.banner_host.c_str(), end);
  fprintf(b, "USER: %s%s", sender.banner_person.c_str(), end);
  fprintf(b, "FILE: %s%s", sender.banner_name.c_str(), end);
  fprintf(b, "JOB: %s%s", sender.banner_job.c_str(), end);
  fprintf(b, "CLASS: %s%s", sender.banner_class.c_str(), end);
  fprintf(b, "DATE: %s%s", date, end);
  fprintf(b, "%s BSD Banner Page%s", sender.brand.c_str(), end);
  x_row(b);
  fputs(end, b);
  fputs("\f", b);
  if (sender.duplex == 1) {
    fputs("Duplex Banner Page Back Side\n", b);
    fputs("\f", b);
  }
  if (form.job_tray_at_end)
    fputs(tray_entry(sender.tray, sender.tray_count, sender.dtray_index, "Default tray"), b);
  else
    fputs(sender.tray[0], b);
  if (form.lf_text) fputs("E", b);
}

// Copies a template into the banner file; -1 when it cannot be opened.
int copy_template(const char* path, FILE* b) {
  FILE* t = path[0] != '\0' ? fopen(path, "r") : nullptr;
  if (t == nullptr) {
    log_failure("could not open banner template", path);
    return -1;
  }
  int c;
  while ((c = getc(t)) != EOF) {
    clean_buf(sender.a_temp.data(), sizeof sender.a_temp.buf);
    sender.a_temp.buf[0] = static_cast<char>(c);
    putc(sender.a_temp.buf[0], b);
  }
  fclose(t);
  return 0;
}

// "/name (value) def": the value comes from the spooler's control file, so
// the characters that end or escape a PostScript string are escaped and no
// job name can step out of its string. The templates' fonts are Latin-1.
void ps_definition(FILE* b, const char* name, const char* value) {
  fprintf(b, "/%s (", name);
  for (const char* p = value; *p != '\0';) {
    char c = latin1_char(p);
    if (c == '\\' || c == '(' || c == ')') putc('\\', b);
    putc(c, b);
  }
  fputs(") def\n", b);
}

int postscript_banner(FILE* b) {
  FixedText<256>* posts[] = {&sender.post1, &sender.post2, &sender.post3};
  const char* names[] = {"/usr/kor/bin/psbsd1", "/usr/kor/bin/psbsd2", "/usr/kor/bin/psbsd3"};
  for (int i = 0; i < 3; ++i) {
    clean_buf(posts[i]->data(), sizeof posts[i]->buf);
    builtin_path(names[i], *posts[i]);
  }
  if (copy_template(sender.post1.c_str(), b) < 0) return -1;

  strip_newline(sender.banner_ip.data());
  strip_newline(sender.banner_printer.data());
  char date[64];
  date_text(date, sizeof date);
  strip_newline(date);
  sender.banner_date.assign(date);

  if (sender.pstray_count > 0)
    fprintf(b, "/B_tray %s def\n",
            tray_entry(sender.pstray, sender.pstray_count, sender.tray_index, "Tray"));
  ps_definition(b, "Req_id", sender.banner_ip.c_str());
  ps_definition(b, "Host_n", sender.banner_host.c_str());
  ps_definition(b, "user_name", sender.banner_person.c_str());
  ps_definition(b, "file_name", sender.banner_name.c_str());
  ps_definition(b, "app", sender.banner_job.c_str());
  ps_definition(b, "Pr", sender.banner_printer.c_str());
  ps_definition(b, "xdate", sender.banner_date.c_str());

  bool two_sided = sender.duplex == 1 && sender.banner_form->duplex_template;
  return copy_template(two_sided ? sender.post3.c_str() : sender.post2.c_str(), b);
}

// The lock file's second line names the control file of the job being
// printed; it must be a plain name inside the spool directory.
int find_control_file() {
  if (sender.spooling.empty()) write_error("No spooling directory to obtain banner id");
  FILE* lock = read_run_file(sender.spooling.c_str(), "spool file");
  if (lock == nullptr) {
    log_failure("could not open spool file", sender.spooling.c_str());
    return -1;
  }
  clean_buf(sender.b_temp.data(), sizeof sender.b_temp.buf);
  bool named = fgets(sender.b_temp.data(), sizeof sender.b_temp.buf, lock) != nullptr &&
               fgets(sender.b_temp.data(), sizeof sender.b_temp.buf, lock) != nullptr;
  fclose(lock);
  if (named) {
    sender.banner_job = sender.b_temp;
    strip_newline(sender.banner_job.data());
    named = !sender.banner_job.empty() && strchr(sender.banner_job.c_str(), '/') == nullptr;
  }
  if (!named) {
    log_failure("spool file names no control file", sender.spooling.c_str());
    return -1;
  }
  if (!sender.control.append("/") || !sender.control.append(sender.banner_job.c_str())) {
    log_failure("control file path too long", sender.banner_job.c_str());
    return -1;
  }
  return 0;
}

// Each field is the operand of the first line of its letter: H host, P user,
// J job name, C class, N source file name. A field absent from the file is
// empty. A line is read 255 characters at a time and only its first piece
// counts: the rest of a longer line is never taken for a line of its own. A
// line ends at its newline whatever it holds; a NUL byte in it ends the
// field's text there.
void read_control_file(FILE* cf) {
  struct {
    char letter;
    FixedText<256>* field;
    bool taken;
  } fields[] = {{'H', &sender.banner_host, false},
                {'P', &sender.banner_person, false},
                {'J', &sender.banner_job, false},
                {'C', &sender.banner_class, false},
                {'N', &sender.banner_name, false}};
  for (auto& f : fields) f.field->clear();
  bool line_start = true;
  for (;;) {
    clean_buf(sender.b_temp.data(), sizeof sender.b_temp.buf);
    if (fgets(sender.b_temp.data(), sizeof sender.b_temp.buf, cf) == nullptr) return;
    // The piece ends its line when it holds the newline; its text may end
    // earlier, at a NUL byte of the line, so its length cannot tell.
    bool starts_line = line_start;
    line_start = memchr(sender.b_temp.c_str(), '\n', sizeof sender.b_temp.buf - 1) != nullptr;
    if (!starts_line) continue;
    char letter = sender.b_temp.c_str()[0];
    for (auto& f : fields) {
      if (f.letter != letter || f.taken) continue;
      get_bd();
      *f.field = sender.b_temp;
      f.taken = true;
      break;
    }
  }
}

}  // namespace

void make_ban() {
  if (sender.control.empty()) write_error("No control file to obtain banner data");
  FILE* check = read_run_file(sender.control.c_str(), "control file");
  if (check == nullptr) {
    log_failure("can notopen control file", sender.control.c_str());
    return;
  }
  fclose(check);

  FILE* b = open_run_file(sender.banner_p.c_str(), "can notopen banner file", "banner file");
  if (b == nullptr) return;
  int result = 0;
  if (sender.ban_type == "PCL")
    text_banner(b);
  else
    result = postscript_banner(b);
  if (ferror(b)) result = -1;
  if (fclose(b) != 0) result = -1;
  if (result < 0) {
    // Half a banner is worse than none: the printer would take the job's
    // first page for the rest of it.
    remove_private(sender.banner_p.c_str());
    log_failure("banner file not written", sender.banner_p.c_str());
  }
}

void make_banner() {
  if (find_control_file() < 0) return;
  FILE* cf = read_run_file(sender.control.c_str(), "control file");
  if (cf == nullptr) {
    log_failure("could not open control file", sender.control.c_str());
    return;
  }
  read_control_file(cf);
  fclose(cf);
  make_rsa();
  make_ban();
}
