// A stand-in for the local mail program: writes each mail it is given to
// a file of its own in the folder named by MORV_MAIL_SPOOL, first its
// arguments (one a line), then a line "--", then the message as it came on
// standard input. The file appears whole (written aside, then renamed).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  const char* spool = getenv("MORV_MAIL_SPOOL");
  if (spool == nullptr || spool[0] == '\0') {
    fprintf(stderr, "standin_mailer: MORV_MAIL_SPOOL is not set\n");
    return 2;
  }
  std::string message((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  long long t = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string base = std::string(spool) + "/mail." + std::to_string(t) + "." + std::to_string(getpid());
  {
    std::ofstream out(base + ".tmp");
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n" << message;
  }
  return rename((base + ".tmp").c_str(), base.c_str()) == 0 ? 0 : 1;
}
