// korsim's services.
//
// korsim plays a print server. Each of its services (queue service and
// printer data ports, console, accounting feed) is a module that takes its
// own command-line options from a table of its own (sim_util.h) and runs in
// a child process of its own, so the services never block each other. The
// main program offers every option to every table, starts the enabled
// services and stops them all on SIGINT, SIGTERM or the time limit.
#pragma once

#include "simulator/sim_util.h"

// Settings every service shares.
struct SimCommon {
  char addr[64] = "127.0.0.2";  // address the server binds and calls from
  bool any_addr = false;        // allow an address outside 127.0.0.0/8
  char out_dir[256] = ".";      // where job data and records are stored
};

struct SimService {
  const char* name;
  // The service's options; --help prints them.
  const SimOptionTable* options;
  // true when the options given ask for this service.
  bool (*enabled)();
  // Body of the service's child process; returns its exit status. Runs until
  // done or until the process is signalled.
  int (*run)(const SimCommon& common);
};

extern const SimService printer_service;  // queue service and data ports
extern const SimService console_service;  // console port
extern const SimService acct_service;     // accounting feed

// One line per event, on standard output: "korsim[<service>]: <text>\n".
__attribute__((format(printf, 2, 3))) void sim_event(const char* service, const char* fmt, ...);
