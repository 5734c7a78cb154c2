// What sets one build of the sender apart from another.
//
// The sender is built several times from the same sources; each executable
// links exactly one BuildProfile, and everything that differs between the
// builds is a row here rather than a conditional in the code.
//
// The header names the tables' types only: a unit that reads the program's
// names (the log, the usage text) needs nothing of the banner writer, the
// option or the printcap readers, and those, which write to the log, are
// not drawn back into it. A profile_*.cpp includes the tables' own headers.
#pragma once

struct BannerForm;
struct FlagRow;
struct OptionRow;
struct PrintcapPart;

struct BuildProfile {
  const char* program;       // name used in messages
  const char* revision;      // revision text of the first start line
  const char* version;       // the build's own revision, shown by --version
  const char* name_prefix;   // "KOR": unique base names are <dir>/<prefix>XXXXXX
  const char* fallback_log;  // built-in log used when the job log cannot be made
  const OptionRow* options;  // command-line options, in the order they are tried
  int option_count;
  const FlagRow* flags;  // command-line flags
  int flag_count;
  const PrintcapPart* printcap_keys;  // printcap reading, step by step in order
  int printcap_key_count;
  const BannerForm* banner;      // banner and header forms; none: the build has no decorations
  bool banner_every_queued_run;  // build the banner on every queued run, asked for or not
  bool remove_banner;            // remove the local banner file at the end of the run
  bool control_file_line;        // log " control file: %s" when the data starts
  bool close_data_after_poll;    // close the data connection after the poll after data
};

// The builds side by side:
//
// | executable   | revision | transport | options            | printcap       | banner    | phases              |
// |--------------|----------|-----------|--------------------|----------------|-----------|---------------------|
// | korsend      | 4.3      | TLI       | korsend            | korsend        | 4.3       | all                 |
// | korsend-4.2  | 4.2      | TLI       | + digit = port     | no "_deftray=" | 4.2       | all                 |
// | korsend-sock | 4.0      | sockets   | + digit = port     | no "_deftray=" | 4.0       | banner every queued |
// |              |          |           |                    |                |           | run, kept; data     |
// |              |          |           |                    |                |           | closed after poll   |
// | qensend      | 2.0.0    | TLI       | qensend's own      | qensend's own  | none      | no decorations, no  |
// |              |          |           |                    |                |           | control file line   |
//
// Each executable links one profile_*.cpp; qensend's lives in reduced/.

extern const BuildProfile build_profile;
