// Exit statuses of korsim and of each of its services' processes, as a test
// or the demo reads them.
#pragma once

enum SimExit {
  sim_done = 0,       // stopped by a signal or the time limit, every service that ended by
                      // itself did its work, or a lone --help or --version was answered
  sim_failed = 1,     // a service ended by itself with its work undone (a record left
                      // unacknowledged, a wait that failed): its events say which
  sim_bad_setup = 2,  // a bad option, or a service could not be set up (an address or port
                      // in use, an --out directory that is not writable)
};
