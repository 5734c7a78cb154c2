// Delivery is not built into this program yet: the run stops before it
// would connect, and says so.
#include "sender/phases.h"
#include "sender/state.h"

int get_connected() {
  write_error("no transport is built into this program: the job cannot be delivered");
  return -1;
}

int poll_printer(int) { return -1; }
void send_data(FILE*) {}
int netwrite(int, const char*, int) { return -1; }
int endpoint_close(int) { return -1; }
