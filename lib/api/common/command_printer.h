// The default printer of the programs that run inside a job step
// (mvrunproxy, mvspawn): standard error with debug flags 0x80000000, or,
// when MV_COMMAND_DEBUG is set, the file "/tmp/<program>.<pid>" opened for
// appending (created when missing, never through a symbolic link) with
// debug flags 1.
#ifndef MORV_LIB_API_COMMON_COMMAND_PRINTER_H
#define MORV_LIB_API_COMMON_COMMAND_PRINTER_H

void install_command_printer(const char* program);

#endif  // MORV_LIB_API_COMMON_COMMAND_PRINTER_H
