// The printer's spool directory and the entry's decoration keys.
//
// The spool directory ("sd=") holds the spooler's lock file, the job's
// control file, and the banner and accounting header files the sender
// writes there. "_post" sets the pause between decoration files and, on an
// entry without "sh" (no spooler header page), asks the filter to take the
// job's own header page apart; "_fp=" says whether the "-fp" parameters may
// reach the printcap's filter.
#include "sender/spool.h"

#include <cstring>

#include "sender/options.h"
#include "sender/printcap.h"
#include "sender/state.h"

namespace {

int refuse(const char* key) {
  refuse_value(key);
  return -1;
}

// Fills the four paths from the spool directory; false when one does not fit.
bool spool_paths(const char* dir) {
  return sender.banner_p.format("%s/.banner", dir) && sender.rsa_p.format("%s/.rsa", dir) &&
         sender.control.assign(dir) && sender.spooling.format("%s/lock", dir);
}

void clear_spool_paths() {
  sender.banner_p.clear();
  sender.rsa_p.clear();
  sender.control.clear();
  sender.spooling.clear();
}

}  // namespace

int pause_step(const char* key) {
  FixedText<256> value;
  int r = get_string(key, value);
  if (r == -2) return refuse(key);
  if (r >= 0) {
    // The value's first character is the "=" of the field.
    if (r > 1) sender.post_delay = decimal_value(value.c_str() + 1);
    FixedText<256> flag;
    if (get_string("sh", flag) == -1) sender.funny_filter = 1;
  }
  return 0;
}

int filter_parms_step(const char* key) {
  FixedText<256> value;
  int r = get_string(key, value);
  if (r == -2) return refuse(key);
  if (r > 0 && !(value == "enable") && sender.filter_option == 0) sender.filter_parms.clear();
  return 0;
}

int spool_directory_settings() {
  FixedText<256> value;

  int r = get_string("sd=", value);
  if (r == -2) return refuse("sd=");
  if (r > 0) {
    if (!spool_paths(value.c_str())) {
      clear_spool_paths();
      return refuse("sd=");
    }
  } else if (sender.local_ban == 1 || sender.local_rsa == 1) {
    write_error("no spooling dir in the printcap entry");
    return -1;
  }
  if (pause_step("_post") < 0) return -1;
  return filter_parms_step("_fp=");
}
