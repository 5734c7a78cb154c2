// tallyd: collects the print servers' resource-accounting records.
//
// Takes no arguments, stays in the foreground and runs until it is killed;
// the termination signal is ignored. Exits with 1 when it cannot start or
// when the accounting file it appends to is refused.
#include <netinet/in.h>

#include "accounting/collector.h"

int main(int, char** argv) {
  if (collector_start(argv[0] != nullptr ? argv[0] : "tallyd") < 0) return 1;
  // Without a bound socket no record can ever arrive; stopping says so,
  // where receiving on would only fill the log with failed receives.
  int sock = open_collector_socket();
  if (sock < 0) return 1;
  sockaddr_in from;
  qe_echo(sock, reinterpret_cast<sockaddr*>(&from), sizeof from);
  return 1;
}
