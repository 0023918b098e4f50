// The accounting merge command.
#ifndef MORV_COMMANDS_MVRACCTMRG_MVRACCTMRG_H
#define MORV_COMMANDS_MVRACCTMRG_MVRACCTMRG_H

namespace mvracctmrg {

// The whole command; returns the exit status.
int MvrAcctMrgMain(int argc, char** argv);

}  // namespace mvracctmrg

#endif  // MORV_COMMANDS_MVRACCTMRG_MVRACCTMRG_H
