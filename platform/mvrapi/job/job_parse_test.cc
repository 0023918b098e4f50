// The least job command file parser: steps end at each queue statement,
// keywords land in the job and its steps, and bad files fail with their
// own result and no job.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/job/job.h"
#include "lib/job/job_parse.h"
#include "lib/job/step.h"

namespace {

class JobParseTest : public ::testing::Test {
 protected:
  // mkstemp() creates the file under a unique name. Only the name is kept, since parse() opens the
  // file again by path.
  void SetUp() override {
    char tmpl[] = "/tmp/morv-jcf-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override { unlink(path.c_str()); }
  int parse(const std::string& text, Job** job, string* error) {
    // The temporary stream is destroyed at the end of this statement, so the text is written out
    // before mvparseM() reads it. Each call replaces the former contents.
    std::ofstream(path) << text;
    return mvparseM(path.c_str(), job, nullptr, nullptr, 210, nullptr, 7, "h1", nullptr, error, 0, "/sub", "exe", 1);
  }
  std::string path;
};

TEST_F(JobParseTest, StepsEndAtEachQueueStatement) {
  Job* job = nullptr;
  string error;
  // The first line is skipped because "!" follows its "#". The others vary the blanks around the
  // marks and the "=". The step named "dropped" has no queue statement after it, so two steps
  // remain.
  ASSERT_EQ(0, parse("#!/bin/sh\n#@job_name=big\n# @ step_name = one\n# @ class = short\n# @ queue\n"
                     "  #  @  step_name =  two  \n# @ queue\n# @ step_name = dropped\necho done\n",
                     &job, &error))
      << error.c_str();
  ASSERT_NE(nullptr, job);
  EXPECT_STREQ("h1.7", job->id().c_str());
  EXPECT_STREQ("big", job->name().c_str());
  EXPECT_EQ(getuid(), job->uid());
  ASSERT_EQ(2, job->stepList().size());
  StepList::cursor_t c = nullptr;
  std::vector<std::string> names, ids;
  for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) {
    names.push_back(s->name().c_str());
    ids.push_back(s->id().c_str());
  }
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), names);
  EXPECT_EQ((std::vector<std::string>{"h1.7.0", "h1.7.1"}), ids);
  EXPECT_EQ(0, mvparseV(job, nullptr, &error, 0));
  // Releases the reference that mvparseM() left to its caller.
  job->rel_ref("test");
}

TEST_F(JobParseTest, BadFilesFailWithTheirOwnResult) {
  // The third case fails after a complete step, so a job that already holds a step must be dropped
  // too. The last one is a plain comment line, which shows that the length limit isn't just for
  // statements.
  struct Case {
    const char* name;
    std::string text;
    int rc;
  } cases[] = {
      {"no queue", "# @ job_name = x\n", MV_PARSE_NO_STEP},
      {"empty", "", MV_PARSE_NO_STEP},
      {"not a keyword", "# @ queue\n# @ what is this\n", MV_PARSE_SYNTAX},
      {"keyword with a blank", "# @ a b = c\n# @ queue\n", MV_PARSE_SYNTAX},
      {"value too long", "# @ comment = " + std::string(1024, 'v') + "\n# @ queue\n", MV_PARSE_TOO_LONG},
      {"line too long", "# " + std::string(70000, 'v') + "\n# @ queue\n", MV_PARSE_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null dummy that is never followed, so the null check below proves that the
    // parser cleared it.
    Job* job = reinterpret_cast<Job*>(1);
    string error;
    EXPECT_EQ(c.rc, parse(c.text, &job, &error));
    EXPECT_EQ(nullptr, job);
    EXPECT_GT(error.length(), 0);
  }
  Job* job = nullptr;
  string error;
  EXPECT_EQ(MV_PARSE_OPEN, mvparseM("/nonexistent/jcf", &job, nullptr, nullptr, 210, nullptr, 1, "h", nullptr,
                                    &error, 0, "/", "e", 1));
}

TEST_F(JobParseTest, VerificationRefusesRepeatedStepNames) {
  Job* job = nullptr;
  string error;
  // Parsing accepts the repeated name; refusing it is left to mvparseV().
  ASSERT_EQ(0, parse("# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n", &job, &error));
  EXPECT_NE(0, mvparseV(job, nullptr, &error, 0));
  EXPECT_NE(nullptr, strstr(error.c_str(), "a is used twice"));
  job->rel_ref("test");
  // A null job is refused in the same way as one without steps.
  EXPECT_NE(0, mvparseV(nullptr, nullptr, &error, 0));
}

}  // namespace
