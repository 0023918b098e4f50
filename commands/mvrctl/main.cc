// The daemon control command.
#include "commands/mvrctl/mvrctl.h"

int main(int argc, char** argv) { mvrctl::MvrCtlMain(argc, argv); }
