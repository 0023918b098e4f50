// The spool move command.
#ifndef MORV_COMMANDS_MVRMOVESPOOL_MVRMOVESPOOL_H
#define MORV_COMMANDS_MVRMOVESPOOL_MVRMOVESPOOL_H

namespace mvrmovespool {

// The whole command; returns the exit status.
int MvrMoveSpoolMain(int argc, char** argv);

}  // namespace mvrmovespool

#endif  // MORV_COMMANDS_MVRMOVESPOOL_MVRMOVESPOOL_H
