// The cluster authorisation command.
#include <stdlib.h>

#include "commands/mvrclusterauth/mvrclusterauth.h"

int main(int argc, char** argv) { exit(mvrclusterauth::MvrClusterAuthMain(argc, argv)); }
