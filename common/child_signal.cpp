/*
 * Swaps the SIGCHLD action for the default one and later reinstates the saved action.
 */
#include "common/child_signal.h"

void default_child_signal(struct sigaction* was) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, was);
}

void restore_child_signal(const struct sigaction* was) { sigaction(SIGCHLD, was, nullptr); }
