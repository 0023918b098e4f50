/*
 * Holds the transaction numbers, their names and the default ports against literals written out a
 * second time, so that an edit to the header that moves one of these values fails here. Names and
 * numbers come from one list but by different routes, the enumerator by its written number and the
 * name by its position, so both are checked for the same entry.
 */
#include "lib/fwork/all_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(AllCommandsTest, NumbersAndNames) {
  struct Case {
    int number;
    int value;
    const char* name;
  } cases[] = {
      {0, EOCMD, "EOCMD"},
      {6, UNUSED_JobRemoveCmd, "UNUSED_JobRemoveCmd"},
      {14, GetActiveScheddsCmd, "GetActiveScheddsCmd"},
      {18, QueryClustersCmd, "QueryClustersCmd"},
      {20, StartdInfoTransaction, "StartdInfoTransaction"},
      {22, ScheddResetCmd, "ScheddResetCmd"},
      {50, VerifyStartdCmd, "VerifyStartdCmd"},
      {100, SaRemoteJobFilterUpdate, "SaRemoteJobFilterUpdate"},
      {156, MoveSpoolJobsCmd, "MoveSpoolJobsCmd"},
      {202, RmRegisterCmd, "RmRegisterCmd"},
      {203, RmApiEventCmd, "RmApiEventCmd"},
      {210, SchedulerRegistrationCmd, "SchedulerRegistrationCmd"},
      {225, EventQueueDisabledCmd, "EventQueueDisabledCmd"},
      {228, ForwardStartdInfoTransaction, "ForwardStartdInfoTransaction"},
      {247, QueryEnergyTagCmd, "QueryEnergyTagCmd"},
      {264, StartdVerifyAckCmd, "StartdVerifyAckCmd"},
      {266, GetPowerStateCmd, "GetPowerStateCmd"},
      {267, EndOfCommands, "EndOfCommands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The literal is compared with the enumerator, then used to look up the name; an entry out of
    // place in the list passes the first check and fails the second.
    EXPECT_EQ(c.number, c.value);
    EXPECT_STREQ(c.name, all_commands_name(c.number));
  }
}

TEST(AllCommandsTest, EveryNumberHasItsOwnName) {
  std::set<std::string> names;
  for (int n = 0; n <= EndOfCommands; ++n) {
    const char* name = all_commands_name(n);
    ASSERT_NE(nullptr, name);
    EXPECT_NE(0u, strlen(name)) << n;
    names.insert(name);
  }
  // A set drops repeats, so 268 names remain only if no two numbers share one.
  EXPECT_EQ(static_cast<size_t>(EndOfCommands) + 1, names.size());
}

TEST(AllCommandsTest, NumbersOutsideTheTableHaveNoName) {
  // The nearest numbers on both sides of 0 to 267, and the first that no longer fits in 24 bits.
  for (int n : {-1, EndOfCommands + 1, 1 << 24}) {
    SCOPED_TRACE(n);
    EXPECT_STREQ("unknown", all_commands_name(n));
  }
}

TEST(DefaultPortsTest, Values) {
  struct Case {
    int port;
    int want;
  } cases[] = {
      {MasterConfigPort, 9601},
      {ScheddPort, 9605},
      {ScheddStatusPort, 9606},
      {StartdStreamPort, 9611},
      {NegotiatorCollectorStreamPort, 9612},
      {NegotiatorCollectorDgramPort, 9613},
      {NegotiatorPort, 9614},
      {StartdDgramPort, 9615},
      {MasterPort, 9616},
      {MasterDgramPort, 9617},
      {ResourceMangerStreamPort, 9618},
      {ResourceMangerDgramPort, 9619},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.port);
  }
}

}  // namespace
