// The plan that keeps a printer's waiting jobs in the order they were sent.
#include "printerapp/job_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Table-driven checks of plan_job_order: each case lists queued jobs newest first and the expected
// steps, which come out oldest first. Steps are compared as short text, so a mismatch in action,
// id or order fails. With the printer running, the oldest P or H job must end up pending and later
// ones held; O jobs are skipped.
constexpr QueuedState P = QUEUED_PENDING, H = QUEUED_HELD_BY_US, O = QUEUED_OTHER;

struct Case {
  const char* name;
  std::vector<QueuedJob> jobs;  // as the framework lists them: newest first
  bool stopped;
  std::string steps;  // "h3 r2": hold job 3, release job 2
};

std::string planned(std::vector<QueuedJob> jobs, bool stopped) {
  // One slot per job, enough for every case in the table, so capacity never cuts a plan short
  // here.
  std::vector<OrderStep> steps(jobs.size());
  int n = plan_job_order(jobs.data(), static_cast<int>(jobs.size()), stopped, steps.data(),
                         static_cast<int>(steps.size()));
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (!text.empty()) text += " ";
    // Any action other than ORDER_HOLD prints as "r".
    text += (steps[i].action == ORDER_HOLD ? "h" : "r") + std::to_string(steps[i].id);
  }
  return text;
}

TEST(JobOrder, OnlyTheOldestWaitingJobIsLeftPending) {
  const std::vector<Case> cases = {
      {"nothing waits", {}, false, ""},
      {"one printing, one waiting", {{2, P}, {1, O}}, false, ""},
      {"three waiting behind one printing", {{4, P}, {3, P}, {2, P}, {1, O}}, false, "h3 h4"},
      {"the oldest waiting is ours: released", {{4, H}, {3, H}, {1, O}}, false, "r3"},
      {"a new one behind ours", {{5, P}, {4, H}, {3, P}, {1, O}}, false, "h5"},
      {"the pending one was canceled", {{5, P}, {4, H}, {3, H}, {2, O}}, false, "r3 h5"},
      {"a user's hold is left alone and waits for nobody",
       {{4, P}, {3, O}, {2, P}, {1, O}},
       false,
       "h4"},
      {"already in order", {{4, H}, {3, H}, {2, P}}, false, ""},
      {"a stopped printer releases all ours", {{5, P}, {4, H}, {3, H}, {2, P}}, true, "r3 r4"},
  };
  // In "r3 h5", job 4 is already held and so gets no step.
  for (const Case& c : cases) EXPECT_EQ(planned(c.jobs, c.stopped), c.steps) << c.name;
}

TEST(JobOrder, StepsStopAtTheCapacityGiven) {
  // Unlimited, this plan would be "h2 h3"; one slot keeps just the older job's step.
  std::vector<QueuedJob> jobs = {{3, P}, {2, P}, {1, P}};
  OrderStep steps[1];
  EXPECT_EQ(plan_job_order(jobs.data(), 3, false, steps, 1), 1);
  EXPECT_EQ(steps[0].id, 2);
  EXPECT_EQ(steps[0].action, ORDER_HOLD);
}

}  // namespace
