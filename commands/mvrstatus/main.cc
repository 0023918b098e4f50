// The machine status command.
#include "commands/mvrstatus/status_main.h"

int main(int argc, char** argv) { return mvrstatus::StatusMain(argc, argv, true); }
