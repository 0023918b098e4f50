// The configuration database command.
#include <stdlib.h>

#include "commands/mvrconfig/mvrconfig.h"

int main(int argc, char** argv) { exit(mvrconfig::MvrConfigMain(argc, argv)); }
