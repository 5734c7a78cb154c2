// SenderState: the one process-wide record of a sender run.
//
// Every step of the job run reads and writes these fields by name. Text
// fields are fixed-capacity (the capacity includes the terminator); addresses
// and ports stay in network byte order from the moment they are read and are
// converted to host order only for printing.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/fixed_text.h"
#include "platform/tli.h"

// The current revision's tray selections (defined with the banner writer):
// PCL paper-source commands for the text banner, B_tray numbers for the
// PostScript banner. Another build points SenderState's tables elsewhere.
extern const char* const korsend_tray[16];
extern const char* const korsend_pstray[10];
struct BannerForm;
extern const BannerForm korsend_banner;

// How much of the printcap file the reader holds at a time.
constexpr int pc_block_size = 4096;

struct SenderState {
  // Run identity and log.
  const char* job_id = "";              // second argument, or job_id_str
  FixedText<20> job_id_str;             // "job=%d" with the process id for "job=#"
  FixedText<80> file_template{"/tmp"};  // log directory, then the unique base name
  const char* lfile = nullptr;          // the unique base name (file_template)
  FixedText<80> logfile;                // path of the log file
  FILE* lfp = nullptr;                  // the open log
  int special_log = 0;                  // the log path came from the command line
  int killlog = 1;                      // remove the log after a successful run
  time_t timestamp = 0;                 // start of the run; reference of every stamp
  time_t connect_time = 0;              // start of the data phase
  long finish_time = 0;                 // duration of the data phase
  FixedText<16> error_header{"FATAL ERROR - "};

  // Server, ports and printer.
  uint32_t target_address = 0;  // network order
  uint16_t target_tport = 0;    // server TCP port, network order
  uint16_t target_pport = 0;    // physical printer port, network order; 0 = none
  FixedText<80> target_service;
  FixedText<256> banner_printer;  // " %s\n" with the printer name
  FixedText<256> banner_ip;       // " %d.%d.%d.%d, Port: %d%s\n"
  FixedText<14> printcap_file{"/etc/printcap"};
  // The suite's own printcap, read instead of printcap_file where it exists:
  // where a spooler writes /etc/printcap itself, the kor entries live here.
  FixedText<18> kor_printcap_file{"/etc/kor/printcap"};
  FILE* pcfp = nullptr;
  long pc_pos = 0;
  int pc_bol = 0;
  long device_offset = 0;
  // What the printcap reader holds of pcfp: pc_block_len bytes from file
  // offset pc_block_start, read up to pc_block_next; pcfp stands right
  // after them. pc_block_seeks: a seek on pcfp has worked since the search.
  char pc_block[pc_block_size] = {};
  long pc_block_start = 0;
  int pc_block_len = 0;
  int pc_block_next = 0;
  int pc_block_seeks = 0;

  // Behaviour settings.
  int do_cap = 1;
  int do_queue = 1;
  int trust_complete = 1;
  int binary_data = 0;
  int binary_parm = 0;
  int verbose = 0;
  int hexdump = 0;
  int max_connects = 0;    // attempt limit; negative = unlimited
  int attempt_number = 0;  // failures so far, shared by every retrying step
  int connection_delay = 0;
  int post_delay = 3;
  // Seconds the print server may leave bytes of the job unacknowledged
  // without taking any more of them ("_ackwait="; below 1: the default).
  int ack_wait = 60;
  int poll_interval = 0;
  FixedText<40> poll_string;
  FixedText<40> poll_response;
  FixedText<10> poll_trigger;
  FixedText<10> delay_trigger;
  FixedText<80> poll_pcs;
  FixedText<80> poll_scs;
  FixedText<80> poll_pcf;
  FixedText<80> poll_scf;
  FixedText<256> filter_name;
  FixedText<256> filter_parms;         // each parameter preceded by one space
  char* const* filter_argv = nullptr;  // the same parameters as the command line gave them
  int filter_argc = 0;                 //   (filter_argc of them), one argument each
  int funny_filter = 0;
  int local_ban = 0;
  int local_rsa = 0;
  int banner_f = 0;
  FixedText<10> ban_type;
  FixedText<40> brand;
  int duplex = 0;
  int tray_index = 0;
  int dtray_index = 0;
  FixedText<256> banner_p;
  FixedText<256> rsa_p;
  FixedText<256> control;
  // qensend's lock file path may take all of its 1024; korsend's spool
  // directory must also fit its 256-wide banner path.
  FixedText<1024> spooling;

  // Open files, endpoints and working state.
  FILE* fp = nullptr;   // the job data
  FILE* sfp = nullptr;  // header part made by a splitting filter
  FILE* prefix = nullptr;
  FILE* suffix = nullptr;
  FILE* ban = nullptr;
  FixedText<80> tempfile;
  FixedText<80> header;
  FixedText<352> filter_cmd;  // room for the split-mode form: " < " and a file name more
  FixedText<80> filter_inp;
  int conskt = -1;
  int tcpskt = -1;
  int udpskt = -1;
  sockaddr_in host_tcp_addr{};
  sockaddr_in host_tmp_addr{};
  sockaddr_in serv_udp_addr{};
  sockaddr_in serv_tmp_addr{};
  struct t_call callblk {};  // TLI transport: call, bind and endpoint records
  struct t_bind bindblk {};
  struct t_bind bindret {};
  struct t_info infoblk {};
  unsigned char queue_req[62] = {};
  unsigned char statblk[70] = {};
  long wtotal = 0;
  int nap_time = 0;
  int poll_index = 0;
  int poll_needed = 0;
  unsigned char poll_actual[40] = {};
  volatile int catcher = 0;

  // Banner and accounting header data.
  FixedText<256> banner_job;
  FixedText<256> banner_person;
  FixedText<256> banner_host;
  FixedText<256> banner_class;
  FixedText<256> banner_name;
  FixedText<256> banner_date;
  FixedText<256> b_temp;
  FixedText<10> a_temp;
  FixedText<256> post1;
  FixedText<256> post2;
  FixedText<256> post3;
  const BannerForm* banner_form = &korsend_banner;  // the build's banner and header forms
  const char* const* tray = korsend_tray;           // text banner: tray_count entries
  int tray_count = 16;
  const char* const* pstray = korsend_pstray;  // PostScript banner: pstray_count entries
  int pstray_count = 10;

  // Set-up problems found before the log existed: the key of the first value
  // that did not fit its field. The run reports it once the log is open.
  FixedText<24> overlong_key;
  int filter_option = 0;        // "filter=" was given on the command line
  int log_dir_given = 0;        // "log=" replaced the built-in directory
  FixedText<80> base_reserved;  // the empty file that holds the base name
  int log_holds_base = 0;       // the log's first name holds the base name
};

extern SenderState sender;

// Log writers bound to the run's log and start time.
void logtime();
void write_error(const char* message);
// A fatal line formatted from fmt, usually what happened to which path.
__attribute__((format(printf, 1, 2))) void write_errorf(const char* fmt, ...);
// The fatal line "value too long for <what>": a value that does not fit its
// field is refused rather than cut.
void refuse_value(const char* what);
// The line after a fatal line about the data connection that gives the
// system's reason, for the spooler's adapters to show:
// "         write to the print server failed: <strerror(err)>".
void log_write_failure(int err);
void dumphex(const unsigned char* bytes, int length);
// Unstamped formatted line(s) into the log; no flush.
__attribute__((format(printf, 1, 2))) void logprintf(const char* fmt, ...);
// Stamped formatted line into the log; no flush.
__attribute__((format(printf, 1, 2))) void logstamped(const char* fmt, ...);
void logflush();
