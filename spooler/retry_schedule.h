// When an adapter runs the sender again for a job it could not deliver.
//
// A job that was not delivered (the sender's exit 1) is tried again in
// place, so the jobs queued behind it keep waiting and the queue keeps its
// order: a pause, then the sender again, until the tries are used up. Only
// then does the spooler hear of the failure. The schedule is a function of
// its numbers alone; the waiting itself is pause_unless_terminated
// (spooler/sender_run.h).
#pragma once

struct RetrySchedule {
  int retries = 5;         // runs after the first; retries_forever: no end
  int interval = 30;       // seconds between the end of one run and the next
  bool retry_now = false;  // tries used up: ask the spooler to retry at once, not later
};

constexpr int retries_forever = -1;
constexpr int longest_interval = 86400;
constexpr int most_retries = 100000;

// The pause in seconds before the next run, after failed runs that all
// failed (failed >= 1); -1 when the schedule allows no further run.
constexpr int retry_pause(const RetrySchedule& s, int failed) {
  if (failed < 1) return 0;
  if (s.retries != retries_forever && failed > s.retries) return -1;
  return s.interval;
}

// Sets one of the schedule's settings from its text: "retries" (a number
// 0..most_retries, or "forever"), "interval" (seconds 0..longest_interval),
// "then" ("later" or "now": what the spooler is asked once the tries are
// used up). 1: set; 0: not a setting of the schedule; -1: a bad value,
// the schedule unchanged.
int retry_setting(const char* name, const char* value, RetrySchedule& s);
