// Timers, retries and termination.
#pragma once

// Installs handler for sig with System V semantics: the handler is reset to
// the default when the signal is delivered, and interrupted calls are not
// restarted (so an alarm really ends a blocking call).
void catch_signal(int sig, void (*handler)(int));

// Installs snooz_alarm when catcher is 0, then arms the alarm (0 cancels).
// Returns the seconds left of an earlier alarm.
unsigned l___alarm(unsigned seconds);

// Alarm handler: logs "snoozing...", clears catcher.
void snooz_alarm(int sig);

// The pause after the n-th failure: n seconds up to 5, then 15, from 30 on 30.
unsigned retry_pause(int n);

// Pauses retry_pause(n) seconds.
void wait_time(int n);

// Counts one failed attempt; 1 when the limit is now reached, else 0.
int tries_exhausted();

// Termination handler of the set-up phases: logs, removes the filter's
// temporary files, exits 2.
void sigterm(int sig);

// Broken-connection handler: logs "circuit apparently dropped", exits 1.
void keep_fail(int sig);
