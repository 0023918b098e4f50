// The accounting merge command.
#include <stdlib.h>

#include "commands/mvracctmrg/mvracctmrg.h"

int main(int argc, char** argv) { exit(mvracctmrg::MvrAcctMrgMain(argc, argv)); }
