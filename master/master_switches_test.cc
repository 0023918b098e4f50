// The master's relays seen from a stand-in startd and central manager:
// the log switch relays its value and changes the master's own log only
// when it must, answering whether the log was on; with -n the drain,
// resume and dump relays do nothing while the others still go out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/api/common/ctl_parms.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/machine.h"
#include "master/master.h"
#include "testing/log_capture.h"
#include "testing/standins/standin_peer.h"

namespace {

class MasterSwitchesTest : public LogCaptureTest {
 protected:
  MasterSwitchesTest() : LogCaptureTest("master_switches") {}
  void SetUp() override {
    useFlags(D_ALWAYS | D_DAEMON);
    startd.reset(new StandInPeer("127.0.0.1", 0));
    negotiator.reset(new StandInPeer("127.0.0.1", 0));
    ASSERT_TRUE(startd->ok() && negotiator->ok());
    local.setStartdPort(startd->port());
    master.reset(new Master());
    master->setLocalMachine(&local);
    master->setQueueDestination(MvNetProcess::NEGOTIATOR_QUEUE, &local, AfInet, negotiator->port());
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(STARTD, master.get());
    d->get_ref("test");
    master->daemon_processes[STARTD] = d;
  }
  void TearDown() override {
    master.reset();
    startd.reset();
    negotiator.reset();
    LogCaptureTest::TearDown();
  }
  int logCount(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // The switch values the startd received, in order.
  std::vector<std::string> switches() {
    std::vector<std::string> out;
    for (const StandInPeer::Arrival& a : startd->arrivals()) {
      if (a.number == ControlLogCmd) out.push_back(a.text);
    }
    return out;
  }

  Machine local{string("n1"), string("127.0.0.1")};
  std::unique_ptr<StandInPeer> startd, negotiator;
  std::unique_ptr<Master> master;
};

TEST_F(MasterSwitchesTest, LogSwitchRelaysItsValueAndTellsWhetherTheLogWasOn) {
  struct Case {
    bool on_before;
    int on;
    int returns;
    bool on_after;
    const char* line;  // the line it writes, or null
  } cases[] = {
      {true, 1, 1, true, nullptr},
      {true, 0, 1, false, "Logs being turned off"},
      {false, 0, 0, false, nullptr},
      {false, 1, 0, true, "Resuming logs"},
  };
  std::vector<std::string> relayed;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.on_before) + " " + std::to_string(c.on));
    if (!c.on_before) printer_->enablePrint(0);
    int lines_before = logCount(c.line != nullptr ? c.line : "\n");
    EXPECT_EQ(c.returns, master->enableLogs(c.on));
    EXPECT_EQ(c.on_after, printer_->getPrintFlags() != 0);
    if (c.line != nullptr) {
      EXPECT_EQ(lines_before + 1, logCount(c.line));
    }
    relayed.push_back(std::to_string(c.on));
    ASSERT_TRUE(startd->waitCount(ControlLogCmd, static_cast<int>(relayed.size()), 20000));
    EXPECT_EQ(relayed, switches());
    printer_->enablePrint(D_ALWAYS | D_DAEMON);
  }
  EXPECT_EQ(1, logCount("Logs being turned off"));
  EXPECT_EQ(1, logCount("Resuming logs"));
}

TEST_F(MasterSwitchesTest, WithMinusNDrainResumeAndDumpsDoNothing) {
  master->NotFlag = 1;
  CtlParms* parms = new CtlParms(CMD_FROM_USER);
  parms->get_ref("test");
  parms->commandList().insert(string("small"));
  master->sendDrainCommand(3);
  master->sendResumeCommand(2);
  master->sendDumplogsCommand();
  master->sendDumplocksCommand();
  // These go out all the same, in this order on the startd's queue.
  master->sendSuspendCommand();
  master->sendAcctEventCommand(parms);
  master->sendDrainClassCommand(2, parms);
  master->enableLogs(1);
  master->sendFlushCommand();
  parms->rel_ref("test");
  ASSERT_TRUE(startd->waitCount(ControlLogCmd, 1, 20000));
  std::vector<int> got;
  for (const StandInPeer::Arrival& a : startd->arrivals()) got.push_back(a.number);
  EXPECT_EQ((std::vector<int>{SuspendCmd, AcctEventCmd, DrainClassCmd, ControlLogCmd}), got);
  EXPECT_TRUE(negotiator->waitCount(FlushCmd, 1, 20000));
  EXPECT_EQ(0, negotiator->count(DumplogsCmd) + negotiator->count(DumplocksCmd));
  // Not even the master's own dumps.
  EXPECT_EQ(0, logCount("logging buffer") + logCount("locking dump") + logCount("Failed to dump"));
}

}  // namespace
