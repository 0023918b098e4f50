// The daemon control command.
#ifndef MORV_COMMANDS_MVRCTL_MVRCTL_H
#define MORV_COMMANDS_MVRCTL_MVRCTL_H

namespace mvrctl {

// The whole command; ends the process with its exit status.
[[noreturn]] void MvrCtlMain(int argc, char** argv);

}  // namespace mvrctl

#endif  // MORV_COMMANDS_MVRCTL_MVRCTL_H
