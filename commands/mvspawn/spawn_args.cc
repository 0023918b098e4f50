/*
 * Turns mvspawn's argument words into a mode, a host and a command text, without any I/O. findHost
 * takes the host out of the words and leaves the rest in order, including options that stood
 * before the host. commandText therefore expects that rest and passes over those options again
 * before joining the command.
 */
#include "commands/mvspawn/spawn_args.h"

#include <cstring>

namespace {
const size_t kCommandBuffer = 8192;
const size_t kHostSearch = 4;

// Only the first two characters count, so "-nq" is skipped as well. commandText is stricter: "-nz"
// passes here and is refused there.
bool isSkippedFlag(const std::string& a) {
  return a.compare(0, 2, "-q") == 0 || a.compare(0, 2, "-n") == 0 || a.compare(0, 2, "-x") == 0;
}
}  // namespace

SpawnMode spawnMode(const char* argv0) {
  const char* slash = strrchr(argv0, '/');
  std::string name = slash != nullptr ? slash + 1 : argv0;
  if (name == "mvspawn") return SPAWN_TASK;
  if (name == "mvspawn.stdio") return SPAWN_TASK_STDIO;
  if (name == "mvspawn.sshd") return SPAWN_SSHD;
  return SPAWN_BAD_NAME;
}

bool mentionsKill(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.find("kill") != std::string::npos) return true;
  }
  return false;
}

bool findHost(const std::vector<std::string>& args, SpawnMode mode, SpawnLine* out) {
  *out = SpawnLine();
  if (mode == SPAWN_SSHD) {
    if (args.empty()) return false;
    out->host = args[0];
    return true;
  }
  size_t i = 0;
  // The limit is on the position, and "-l bob" uses up two of the four: after "-l bob -l eve" a
  // host is no longer found.
  while (i < args.size() && i < kHostSearch) {
    const std::string& a = args[i];
    if (isSkippedFlag(a)) {
      out->skipped.push_back("Skipping option \"" + a + "\" while looking for target host.\n");
      ++i;
    } else if (a == "-l") {
      // A trailing "-l" is logged with an empty value; the step of two then ends the loop and no
      // host is found.
      std::string value = i + 1 < args.size() ? args[i + 1] : "";
      out->skipped.push_back("Skipping option \"" + a + " " + value + "\" while looking for target host.\n");
      i += 2;
    } else {
      out->host = a;
      out->rest = args;
      out->rest.erase(out->rest.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

bool commandText(const std::vector<std::string>& rest, std::string* text) {
  size_t i = 0;
  // Stops at the first word that is no option, so later dashes belong to the command: "ls -l"
  // keeps its "-l". A lone "-" counts as a command word.
  while (i < rest.size() && rest[i].size() >= 2 && rest[i][0] == '-') {
    const std::string& a = rest[i];
    if (a == "-l") {
      if (i + 1 >= rest.size()) return false;
      i += 2;
    } else if (a.compare(0, 2, "-l") == 0) {
      ++i;  // "-lbob"
    } else if (a.find_first_not_of("nqx", 1) == std::string::npos) {
      ++i;  // "-n", "-q", "-x", or several of them together
    } else {
      return false;
    }
  }
  text->clear();
  for (; i < rest.size(); ++i) {
    *text += rest[i] + " ";
    // The blank after each word counts: one word of 8190 characters gives 8191 and passes, one of
    // 8191 gives 8192 and is refused. On refusal the text built so far stays in the output.
    if (text->size() >= kCommandBuffer) return false;
  }
  return true;
}
