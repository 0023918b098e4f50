/*
 * Checks that an error chain explains itself from the outermost error to its innermost cause and
 * that deleting the head frees the rest. The first test also covers positional format arguments;
 * the second builds a chain long enough to matter for the stack.
 */
#include "lib/api/common/mv_error.h"

#include <gtest/gtest.h>

namespace {

TEST(MvErrorTest, ChainExplainsItselfOutermostFirst) {
  MvError* cause = new MvError(SEVERROR, nullptr,
                               "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n",
                               "mvuserproxy", "/tmp/in", 2L, "No such file or directory");
  MvError* err = new MvError(SEVWARNING, cause, 28, 115,
                             "%1$s: 2539-355 Error processing configuration file. %2$s\n",
                             "mvrconfig", "Morv.cfg");
  EXPECT_EQ(SEVWARNING, err->severity());
  EXPECT_EQ(SEVERROR, err->cause()->severity());
  EXPECT_EQ(28, err->catalogSet());
  EXPECT_EQ(115, err->catalogNumber());
  string text;
  err->explain(text);
  EXPECT_STREQ(
      "mvrconfig: 2539-355 Error processing configuration file. Morv.cfg\n"
      "mvuserproxy is unable to open input file /tmp/in, errno = 2 (No such file or directory).\n",
      text.c_str());
  delete err;  // deletes the cause too (checked under the sanitizers)
}

TEST(MvErrorTest, LongChainIsDeletedWithoutRecursion) {
  MvError* e = nullptr;
  for (int i = 0; i < 100000; ++i) e = new MvError(SEVINFO, e, "step %d", i);
  string text;
  e->cause()->explain(text);
  // The outermost error is step 99999 and cause() skips it. "step 99998" has 10 characters, so 20
  // cover exactly the next two.
  EXPECT_EQ(0, strncmp("step 99998step 99997", text.c_str(), 20));
  delete e;
}

}  // namespace
