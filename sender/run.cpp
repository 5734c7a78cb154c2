#include "sender/run.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/private_file.h"
#include "sender/banner.h"
#include "sender/connect.h"
#include "sender/datastream.h"
#include "sender/delivery.h"
#include "sender/filter.h"
#include "sender/log.h"
#include "sender/options.h"
#include "sender/outcome.h"
#include "sender/printcap.h"
#include "sender/profile.h"
#include "sender/settings.h"
#include "sender/state.h"
#include "sender/timers.h"
#include "sender/usage.h"
#include "transport/transport.h"

namespace {

const char* printer_name = "";

[[noreturn]] void finish(int status) { exit(status); }

void start_state() {
  // A profile without a banner leaves the form and tray tables untouched; queued_decorations then
  // returns before it needs them.
  if (const BannerForm* form = build_profile.banner) {
    sender.banner_form = form;
    sender.tray = form->tray;
    sender.tray_count = form->tray_count;
    sender.pstray = form->pstray;
    sender.pstray_count = form->pstray_count;
  }
  sender.file_template.assign("/tmp");
  sender.job_id = "";
  sender.banner_f = 0;
  sender.local_ban = 0;
}

void positional_arguments(int argc, char** argv) {
  if (argc > 1) printer_name = argv[1];
  if (argc > 2) sender.job_id = argv[2];
  // The job name "job=#" stands for the process id, so process 512 gets "job=512". job_id then
  // points into job_id_str, which must keep its text for as long as job_id is used.
  if (strcmp(sender.job_id, "job=#") == 0) {
    sender.job_id_str.format("job=%d", static_cast<int>(getpid()));
    sender.job_id = sender.job_id_str.c_str();
  }
}

void check_argument_count(int argc) {
  // argc counts the program name, so 3 means that both printer and job were given.
  if (argc >= 3) return;
  logprintf("Not enough parameters specified (%d vs. %d\n", argc, 3);
  logflush();
  print_sender_usage_line(stderr);
  finish(EXIT_SETUP_FAILED);
}

void start_lines(const char* argv0) {
  sender.timestamp = kor_now();
  write_start_lines(argv0);
}

// A value that did not fit its field is refused rather than cut: nothing is
// sent for a job whose settings are not what was asked for.
void refuse_overlong_option() {
  if (sender.overlong_key.empty()) return;
  refuse_value(sender.overlong_key.c_str());
  finish(EXIT_SETUP_FAILED);
}

void server_and_settings() {
  if (get_server_info(printer_name, build_profile.printcap_keys,
                      build_profile.printcap_key_count) == -1)
    finish(EXIT_SETUP_FAILED);
}

void attempt_limit() {
  // Zero means that no limit was set, so this has to follow the printcap, which may set one. A
  // negative limit stays as it is and is logged as unlimited.
  if (sender.max_connects == 0) sender.max_connects = sender.do_queue ? 10 : 40;
}

// Runs once, after command line and printcap have both had their say, so escapes from either
// source are decoded alike. The control file names are left as typed.
void decode_escapes() {
  convert_string(sender.poll_string.data());
  convert_string(sender.poll_response.data());
  convert_string(sender.poll_trigger.data());
  convert_string(sender.delay_trigger.data());
  convert_string(sender.poll_pcs.data());
  convert_string(sender.poll_scs.data());
}

void settings_lines() {
  if (sender.do_queue == 0)
    logprintf("         Queuing disabled. Connect delay %d.\n", sender.connection_delay);
  if (sender.killlog == 0) logprintf("         Log disposal disabled\n");
  logprintf("         Data output in %s mode\n", sender.binary_data ? "binary" : "text");
  if (sender.trust_complete == 0)
    logprintf("         Verification of completed transfer requested\n");
  // The first connection is not a retry: a limit of 10 is logged as 9 retries.
  if (sender.max_connects > 0)
    logprintf("         Max Retries: %d.\n", sender.max_connects - 1);
  else
    logprintf("         Max Retries: Unlimited\n");
}

void filter() {
  if (!sender.filter_name.empty())
    access_filters();
  else
    sender.fp = stdin;
}

void connection_lines() {
  FixedText<32> suffix;
  if (sender.target_pport != 0) suffix.format(", Phy_port: %d", ntohs(sender.target_pport));
  // The address is held in network byte order, so its bytes in memory read left to right as the
  // dotted form on any machine.
  const auto* a = reinterpret_cast<const unsigned char*>(&sender.target_address);
  int port = ntohs(sender.target_tport);
  logprintf("         Connecting to Server: %d.%d.%d.%d, Port: %d%s\n", a[0], a[1], a[2], a[3],
            port, suffix.c_str());
  if (build_profile.banner != nullptr)
    sender.banner_ip.format(" %d.%d.%d.%d, Port: %d%s\n", a[0], a[1], a[2], a[3], port,
                            suffix.c_str());
  if (!sender.target_service.empty())
    logprintf("         Service name: %s\n", sender.target_service.c_str());
  logflush();
}

void connection() {
  if (get_connected() < 0) finish(EXIT_NOT_DELIVERED);
  // Replaces the handler that run_job set for the connecting phase: from here on a SIGTERM no
  // longer stops the run, so it cannot cut off a transfer halfway.
  signal(SIGTERM, SIG_IGN);
  logstamped("Connection Established\n");
}

void poll_before_data() {
  // The sign of the interval chooses the moment: -15 polls here, before the data, with 15, while
  // +15 is left to poll_after_data. A poll trigger turns both off.
  if (sender.poll_interval >= 0 || !sender.poll_trigger.empty()) return;
  logstamped("Polling printer\n");
  if (poll_printer(-sender.poll_interval) == -1) {
    write_error("printer poll failed");
    endpoint_close(sender.conskt);
    finish(EXIT_NOT_DELIVERED);
  }
}

void send_then_pause(FILE* f) {
  send_data(f);
  // A negative delay becomes 0 first, since the cast to unsigned would turn it into a very long
  // sleep.
  kor_sleep(static_cast<unsigned>(sender.post_delay > 0 ? sender.post_delay : 0));
}

// Opens path into sender.ban and sends it; false when it cannot be opened
// or something else than the user's own file stands there (said as a
// refused <what>).
bool send_decoration(const char* path, const char* what) {
  if (sender.ban != nullptr) fclose(sender.ban);  // the file sent before this one
  sender.ban = read_run_file(path, what);
  if (sender.ban == nullptr) return false;
  send_then_pause(sender.ban);
  return true;
}

void queued_decorations() {
  if (sender.do_queue != 1 || build_profile.banner == nullptr) return;
  sender.banner_f = 0;
  // A banner found there is sent only when it is the user's own file; it
  // is looked at when none is built, and left as it is.
  if (sender.local_ban != 1 && !sender.banner_p.empty()) {
    if (FILE* f = read_run_file(sender.banner_p.c_str(), "banner file")) {
      sender.banner_f = 1;
      fclose(f);
    }
  }
  if (sender.banner_f == 1) {
    logstamped("Sending banner file: %s\n", sender.banner_p.c_str());
    if (!send_decoration(sender.banner_p.c_str(), "banner file")) {
      write_error("Could not open banner file");
      logprintf("Banner_file failed: %s\n", sender.banner_p.c_str());
    }
  }
  if (sender.local_ban == 1 || build_profile.banner_every_queued_run) make_banner();
  if (sender.local_rsa == 1 && !send_decoration(sender.rsa_p.c_str(), "resource accounting file")) {
    write_error("Could not open resource accounting file");
    logprintf("Resource_Accounting_file failed: %s\n", sender.rsa_p.c_str());
  }
  if (sender.local_ban == 1) {
    logprintf("Make_Banner Page\n");
    logstamped("Sending Local banner \n");
    if (!send_decoration(sender.banner_p.c_str(), "banner file")) {
      write_error("Could not open banner file");
      logprintf("Banner_file failed: %s\n", sender.banner_p.c_str());
    }
  } else {
    logprintf("Local banner flag is,%i \n", sender.local_ban);
  }
}

void prefix_control_string() {
  if (sender.poll_pcs.empty() || !sender.poll_pcf.empty()) return;
  logstamped("Sending Prefix control string\n");
  if (netwrite(sender.conskt, sender.poll_pcs.c_str(),
               static_cast<int>(strlen(sender.poll_pcs.c_str()))) < 0) {
    int err = errno;
    write_error("Prefix write failed");
    log_write_failure(err);
    finish(EXIT_NOT_DELIVERED);
  }
}

// Unlike a missing banner, a prefix file that cannot be opened ends the run, before any job data
// has gone out.
void prefix_control_file() {
  if (sender.poll_pcf.empty()) return;
  logstamped("Sending Prefix control file: %s\n", sender.poll_pcf.c_str());
  sender.prefix = fopen(sender.poll_pcf.c_str(), "r");
  if (sender.prefix == nullptr) {
    write_error("Could not open print prefix file");
    logprintf("Prefix_file failed: %s\n", sender.poll_pcf.c_str());
    finish(EXIT_SETUP_FAILED);
  }
  send_then_pause(sender.prefix);
}

void data() {
  logstamped("Sending Data...\n");
  sender.connect_time = kor_now();
  logflush();
  if (build_profile.control_file_line) logprintf(" control file: %s\n", sender.control.c_str());
  if (sender.sfp != nullptr) send_then_pause(sender.sfp);
  send_data(sender.fp);
  confirm_taken();
  sender.finish_time = static_cast<long>(kor_now() - sender.connect_time);
  logstamped("Transfer complete (%ld bytes in %ld seconds)\n", sender.wtotal, sender.finish_time);
}

void suffix_control_file() {
  if (sender.poll_scf.empty()) return;
  logstamped("Sending Suffix Control file: %s\n", sender.poll_scf.c_str());
  sender.suffix = fopen(sender.poll_scf.c_str(), "r");
  if (sender.suffix == nullptr) {
    write_error("Could not open print suffix file");
    finish(EXIT_SETUP_FAILED);
  }
  send_then_pause(sender.suffix);
}

void suffix_control_string() {
  if (sender.poll_scs.empty()) return;
  logstamped("Sending suffix control string\n");
  if (netwrite(sender.conskt, sender.poll_scs.c_str(),
               static_cast<int>(strlen(sender.poll_scs.c_str()))) < 0) {
    int err = errno;
    write_error("Suffix write failed");
    log_write_failure(err);
    finish(EXIT_NOT_DELIVERED);
  }
}

// Sets the caller's pointer to null, so a second call does nothing. stdin, which is the job's
// stream when no filter is set, is left open.
void close_stream(FILE*& f) {
  if (f != nullptr && f != stdin) fclose(f);
  f = nullptr;
}

void clean_up() {
  close_stream(sender.ban);
  // Only the banner file of the run's own user goes; a name planted there
  // (a link, another user's file) is left as it is.
  if (sender.local_ban == 1 && build_profile.remove_banner) remove_private(sender.banner_p.c_str());
  close_stream(sender.prefix);
  close_stream(sender.suffix);
  close_stream(sender.fp);
  close_stream(sender.sfp);
  if (!sender.tempfile.empty()) unlink(sender.tempfile.c_str());
  if (!sender.header.empty()) unlink(sender.header.c_str());
}

void poll_after_data() {
  // The result is ignored: the data has already been sent, so a failed poll does not change the
  // exit status.
  if (sender.poll_interval > 0 && sender.poll_trigger.empty()) poll_printer(sender.poll_interval);
}

// The sockets build ends the data connection here, before the completion
// check; a close that fails ends the run at once.
void close_data_connection() {
  if (!build_profile.close_data_after_poll) return;
  // finish skips close_listener, so the listening endpoint is closed here as well. The status is
  // still EXIT_SENT because the data went out before this point.
  if (endpoint_close(sender.conskt) < 0) {
    write_error("conskt close failed");
    endpoint_close(sender.tcpskt);
    finish(EXIT_SENT);
  }
}

// Has to run before completion_check, which clears do_queue and would turn this into a no-op.
void close_listener() {
  if (sender.do_queue && endpoint_close(sender.tcpskt) < 0) write_error("tcpskt close failed");
}

void completion_check() {
  if (sender.trust_complete != 0) return;
  // Starts the count of tries afresh and turns queuing off for this extra connection. If it fails,
  // the run still ends as sent.
  sender.attempt_number = 0;
  sender.do_queue = 0;
  logstamped("Attempting completion check connection\n");
  if (get_connected() == 0) {
    kor_sleep(1);
    endpoint_close(sender.conskt);
  }
}

[[noreturn]] void end() {
  logstamped("Remote print complete\n");
  dispose_log();
  finish(EXIT_SENT);
}

}  // namespace

void run_job(int argc, char** argv) {
  answer_sender_help(argc, argv);
  start_state();
  positional_arguments(argc, argv);
  parse_options(argc, argv, 3, build_profile.options, build_profile.option_count,
                build_profile.flags, build_profile.flag_count);
  open_log();
  check_argument_count(argc);
  start_lines(argv[0]);
  refuse_overlong_option();
  server_and_settings();
  catch_signal(SIGTERM, sigterm);
  attempt_limit();
  decode_escapes();
  settings_lines();
  filter();
  connection_lines();
  connection();
  poll_before_data();
  queued_decorations();
  prefix_control_string();
  prefix_control_file();
  data();
  suffix_control_file();
  suffix_control_string();
  clean_up();
  poll_after_data();
  end_data_connection();
  close_data_connection();
  close_listener();
  completion_check();
  end();
}
