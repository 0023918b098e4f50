// The spool move command.
#include <stdlib.h>

#include "commands/mvrmovespool/mvrmovespool.h"

int main(int argc, char** argv) { exit(mvrmovespool::MvrMoveSpoolMain(argc, argv)); }
