// The cluster authorisation command.
#ifndef MORV_COMMANDS_MVRCLUSTERAUTH_MVRCLUSTERAUTH_H
#define MORV_COMMANDS_MVRCLUSTERAUTH_MVRCLUSTERAUTH_H

namespace mvrclusterauth {

// The whole command; returns the exit status.
int MvrClusterAuthMain(int argc, char** argv);

}  // namespace mvrclusterauth

#endif  // MORV_COMMANDS_MVRCLUSTERAUTH_MVRCLUSTERAUTH_H
