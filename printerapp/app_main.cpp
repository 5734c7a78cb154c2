// kor-printer-app: serves the printcap's kor printers as IPP Everywhere
// printers (see kor-printer-app(8)).
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/paths.h"
#include "printerapp/app.h"
#include "printerapp/drivers.h"
#include "printerapp/job_order_run.h"
#include "printerapp/kor_device.h"
#include "printerapp/server_page.h"

AppState app;

namespace {

const char default_spool[] = "/var/spool/kor-printer-app";
const char default_state[] = "/var/lib/kor-printer-app/kor-printer-app.state";
const char default_port[] = "8632";

const char* option(const char* name, int num_options, cups_option_t* options,
                   const char* fallback) {
  const char* value = cupsGetOption(name, num_options, options);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Whether a listen address stays on this host.
bool loopback(const char* name) {
  return strcmp(name, "localhost") == 0 || strncmp(name, "127.", 4) == 0 ||
         strcmp(name, "::1") == 0 || strcmp(name, "[::1]") == 0 || name[0] == '/';
}

bool save_state(pappl_system_t* system, void*) {
  return papplSystemSaveState(system, app.state_file.c_str());
}

// A folder of ours, made with the folders above it when missing; -1 when
// it cannot be had.
int own_dir(const char* path) {
  FixedText<256> part;
  for (const char* p = strchr(path + 1, '/'); p != nullptr; p = strchr(p + 1, '/'))
    if (part.assign(path, static_cast<std::size_t>(p - path))) mkdir(part.c_str(), 0755);
  if (mkdir(path, 0700) == 0) return 0;
  struct stat st;
  if (lstat(path, &st) < 0 || !S_ISDIR(st.st_mode)) return -1;
  return 0;
}

// The folder that holds path, made when missing.
int parent_dir(const char* path) {
  FixedText<256> dir;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return 0;
  if (!dir.assign(path, static_cast<std::size_t>(slash - path))) return -1;
  return own_dir(dir.c_str());
}

pappl_system_t* make_system(int num_options, cups_option_t* options, void*) {
  FixedText<256> spool, state;
  builtin_path(default_spool, spool);
  builtin_path(default_state, state);
  app.spool_dir.assign(option("spool-directory", num_options, options, spool.c_str()));
  app.state_file.assign(option("state-file", num_options, options, state.c_str()));
  if (app.serving &&
      (own_dir(app.spool_dir.c_str()) < 0 || parent_dir(app.state_file.c_str()) < 0)) {
    fprintf(stderr, "%s: cannot use %s or the folder of %s\n", app_name, app.spool_dir.c_str(),
            app.state_file.c_str());
    return nullptr;
  }
  const char* port_text = option("server-port", num_options, options, default_port);
  int port = atoi(port_text);
  if (port < 1 || port > 65535) {
    fprintf(stderr, "%s: bad server-port %s\n", app_name, port_text);
    return nullptr;
  }
  const char* gs = getenv("KOR_PRINTER_APP_GS");
  if (gs != nullptr && *gs != '\0') app.gs_program.assign(gs);

  // Loopback only unless addresses are named; beyond the loopback the
  // administrative pages and operations ask for a password (PAM).
  FixedText<512> listen;
  listen.assign(option("listen-hostname", num_options, options, "localhost"));
  bool beyond = false;
  for (char* name = strtok(listen.data(), ","); name != nullptr; name = strtok(nullptr, ","))
    if (!loopback(name)) beyond = true;
  const char* auth = option("auth-service", num_options, options, beyond ? "login" : nullptr);

  const char* log_file = option("log-file", num_options, options, app.serving ? "-" : "/dev/null");
  const char* level_text = option("log-level", num_options, options, "info");
  pappl_loglevel_t level = PAPPL_LOGLEVEL_INFO;
  if (strcmp(level_text, "debug") == 0) level = PAPPL_LOGLEVEL_DEBUG;
  if (strcmp(level_text, "warn") == 0) level = PAPPL_LOGLEVEL_WARN;
  if (strcmp(level_text, "error") == 0) level = PAPPL_LOGLEVEL_ERROR;

  // Beyond the loopback passwords cross the network: TLS is offered then
  // (the framework makes its own certificate), so they need not go in the
  // clear.
  pappl_soptions_t soptions =
      PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG;
  if (beyond)
    soptions |= PAPPL_SOPTIONS_WEB_REMOTE | PAPPL_SOPTIONS_WEB_SECURITY | PAPPL_SOPTIONS_WEB_TLS;
  else
    soptions |= PAPPL_SOPTIONS_NO_TLS;
  pappl_system_t* system =
      papplSystemCreate(soptions, "kor printer application", port, "_print,_universal",
                        app.serving ? app.spool_dir.c_str() : "/tmp", log_file, level, auth, false);
  if (system == nullptr) return nullptr;
  papplSystemSetPrinterDrivers(system, kor_driver_count, kor_drivers, kor_autoadd, add_server_page,
                               kor_driver_callback, nullptr);
  // A sub-command that only lists drivers makes a system too: it listens
  // nowhere and leaves the state alone.
  if (!app.serving) return system;

  listen.assign(option("listen-hostname", num_options, options, "localhost"));
  for (char* name = strtok(listen.data(), ","); name != nullptr; name = strtok(nullptr, ",")) {
    if (!papplSystemAddListeners(system, name)) {
      fprintf(stderr, "%s: cannot listen on %s port %d\n", app_name, name, port);
      papplSystemDelete(system);
      return nullptr;
    }
  }
  const char* group = option("admin-group", num_options, options, nullptr);
  if (group != nullptr) papplSystemSetAdminGroup(system, group);

  add_kor_filters(system);
  papplSystemSetMIMECallback(system, kor_mime_type, nullptr);
  pappl_version_t version = {};
  snprintf(version.name, sizeof version.name, "%s", app_name);
  snprintf(version.sversion, sizeof version.sversion, "%s", app_version);
  version.version[0] = 1;
  papplSystemSetVersions(system, 1, &version);
  papplSystemSetFooterHTML(system, "kor print servers, driverless");
  papplSystemSetSaveCallback(system, save_state, nullptr);
  papplSystemLoadState(system, app.state_file.c_str());
  // Jobs kept across a restart wait in the order they were sent, as before.
  keep_all_job_orders(system);
  return system;
}

void usage(void*) {
  printf(
      "Usage: %s SUB-COMMAND [OPTIONS] [FILES]\n"
      "Serves the printcap's kor printers as IPP Everywhere printers.\n"
      "Sub-commands: server, add, delete, devices, drivers, submit, jobs, status,\n"
      "  shutdown, cancel, default, modify, options, printers.\n"
      "Server options (-o NAME=VALUE): server-port (%s), listen-hostname\n"
      "  (localhost; a comma-separated list), spool-directory, state-file,\n"
      "  log-file, log-level, auth-service, admin-group.\n"
      "Devices: kor://PRINTER[?sender=BUILD]. Drivers: kor_ps, kor_pcl, kor_text,\n"
      "  kor_raw. See kor-printer-app(8).\n",
      app_name, default_port);
}

}  // namespace

int main(int argc, char* argv[]) {
  // The senders and Ghostscript are waited for by their own threads.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  add_kor_scheme();
  // The server, also as a client starts it for itself ("private-server").
  app.serving = argc < 2 || strcmp(argv[1], "server") == 0 || argv[1][0] == '-';
  return papplMainloop(argc, argv, app_version, nullptr, kor_driver_count, kor_drivers, kor_autoadd,
                       kor_driver_callback, nullptr, nullptr, make_system, usage, nullptr);
}
