// The table of job runs that lets a job's first run print it and stops
// every other run the framework starts for the same job.
#include "printerapp/job_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step on the table and what it must say.
struct Step {
  enum Op { BEGIN, END_OK, END_FAILED } op;
  const char* uuid;
  JobRunKind kind;  // what BEGIN says
  bool result;      // job_run_result after the step
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(JobRuns, OnlyAJobsFirstRunIsFirstAndTheOthersLearnHowItEnded) {
  const char* a = "urn:uuid:0000000a-case";
  const char* b = "urn:uuid:0000000b-case";
  const std::vector<Case> cases = {
      {"a run again while the first is in the driver",
       {{Step::BEGIN, a, RUN_FIRST, false}, {Step::BEGIN, a, RUN_AGAIN_RUNNING, false}}},
      {"a run again after the first printed",
       {{Step::BEGIN, a, RUN_FIRST, false},
        {Step::END_OK, a, RUN_FIRST, true},
        {Step::BEGIN, a, RUN_AGAIN_DONE, true}}},
      {"a run again after the first failed",
       {{Step::BEGIN, a, RUN_FIRST, false},
        {Step::END_FAILED, a, RUN_FIRST, false},
        {Step::BEGIN, a, RUN_AGAIN_DONE, false}}},
      {"another job is a first run of its own",
       {{Step::BEGIN, a, RUN_FIRST, false}, {Step::BEGIN, b, RUN_FIRST, false}}},
      {"a job without a uuid is never taken for another",
       {{Step::BEGIN, "", RUN_FIRST, false}, {Step::BEGIN, "", RUN_FIRST, false}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Every case on jobs of its own: the table keeps what earlier cases did.
    std::string prefix = std::to_string(++round) + ":";
    for (const Step& s : c.steps) {
      std::string uuid = *s.uuid != '\0' ? prefix + s.uuid : "";
      if (s.op == Step::BEGIN)
        EXPECT_EQ(begin_job_run(uuid.c_str()), s.kind) << c.name;
      else
        end_job_run(uuid.c_str(), s.op == Step::END_OK);
      EXPECT_EQ(job_run_result(uuid.c_str()), s.result) << c.name;
    }
  }
}

TEST(JobRuns, TheOldestRunsAreForgottenFirst) {
  ASSERT_EQ(begin_job_run("urn:uuid:oldest"), RUN_FIRST);
  end_job_run("urn:uuid:oldest", true);
  for (int i = 0; i < 255; ++i)
    ASSERT_EQ(begin_job_run(("urn:uuid:later-" + std::to_string(i)).c_str()), RUN_FIRST);
  // Still known after 255 others; not after 256.
  EXPECT_TRUE(job_run_result("urn:uuid:oldest"));
  ASSERT_EQ(begin_job_run("urn:uuid:later-255"), RUN_FIRST);
  EXPECT_FALSE(job_run_result("urn:uuid:oldest"));
  EXPECT_EQ(begin_job_run("urn:uuid:oldest"), RUN_FIRST);
}

}  // namespace
