// tallyd: collects the print servers' resource-accounting records.
//
// Takes no arguments, stays in the foreground and runs until it is killed;
// the termination signal is ignored. Exits with 1 when it cannot start or
// when the accounting file it appends to is refused.
#include <netinet/in.h>

#include "accounting/collector.h"
#include "accounting/tallyd_outcome.h"
#include "common/usage.h"

namespace {

const UsageText tallyd_usage = {
    "tallyd", nullptr, "",
    "Receives the print servers' resource-accounting records on UDP port 3010,\n"
    "stores each in /usr/kor/bin/RA_ACCOUNT and acknowledges it once stored.\n"
    "Stays in the foreground and ignores SIGTERM; stop it with SIGINT or SIGKILL.\n"
    "Log: /tmp/KORACC.log. KOR_ROOT, when set, puts both paths under it.\n"
    "See tallyd(8).\n"};

}  // namespace

int main(int argc, char** argv) {
  take_no_arguments(argc, argv, tallyd_usage);
  if (collector_start(argv[0] != nullptr ? argv[0] : "tallyd") < 0) return tallyd_stopped;
  // Without a bound socket no record can ever arrive; stopping says so,
  // where receiving on would only fill the log with failed receives.
  int sock = open_collector_socket();
  if (sock < 0) return tallyd_stopped;
  sockaddr_in from;
  qe_echo(sock, reinterpret_cast<sockaddr*>(&from), sizeof from);
  return tallyd_stopped;
}
