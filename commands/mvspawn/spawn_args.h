// mvspawn's command line: the mode from the program's name, the target host
// among remote-shell-style options, and the command text.
#ifndef MORV_COMMANDS_MVSPAWN_SPAWN_ARGS_H
#define MORV_COMMANDS_MVSPAWN_SPAWN_ARGS_H

#include <string>
#include <vector>

enum SpawnMode { SPAWN_TASK, SPAWN_TASK_STDIO, SPAWN_SSHD, SPAWN_BAD_NAME };

// From the last path component of argument 0.
SpawnMode spawnMode(const char* argv0);
// Whether any argument, argument 0 included, contains "kill".
bool mentionsKill(const std::vector<std::string>& args);

// The arguments after the program name, with the host found and taken out.
struct SpawnLine {
  std::string host;
  std::vector<std::string> rest;      // what follows, the host removed
  std::vector<std::string> skipped;   // log lines of the options skipped
};
// Finds the host: among the first four arguments, "-q", "-n", "-x" (by
// their first two characters) and "-l" with its value are skipped; the
// first other argument is the host. In sshd mode the first argument is
// the host and the rest is ignored. False when no host was found.
bool findHost(const std::vector<std::string>& args, SpawnMode mode, SpawnLine* out);
// The command text from what is left: options "-l" with a value, "-n",
// "-q", "-x" first, then every word followed by one blank. False on any
// other option; false too when the text would pass 8191 characters.
bool commandText(const std::vector<std::string>& rest, std::string* text);

#endif  // MORV_COMMANDS_MVSPAWN_SPAWN_ARGS_H
