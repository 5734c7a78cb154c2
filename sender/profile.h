// What sets one build of the sender apart from another.
//
// The sender is built several times from the same sources; each executable
// links exactly one BuildProfile, and everything that differs between the
// builds is a row here rather than a conditional in the code.
#pragma once

#include "sender/options.h"
#include "sender/settings.h"


struct BuildProfile {
  const char* program;          // name used in messages
  const char* revision;         // revision text of the first start line
  const char* name_prefix;      // "KOR": unique base names are <dir>/<prefix>XXXXXX
  const char* fallback_log;     // built-in log used when the job log cannot be made
  const OptionRow* options;     // command-line options, in the order they are tried
  int option_count;
  const FlagRow* flags;         // command-line flags
  int flag_count;
  const PrintcapRow* printcap_keys;  // printcap reading, step by step in order
  int printcap_key_count;
  bool close_data_after_poll;   // close the data connection after the poll after data
};

extern const BuildProfile build_profile;
