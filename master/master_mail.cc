// Administrator mail of the master: obituaries of daemons, the restart
// budget's "HELP!" and any other problem report.

#include <sys/wait.h>

#include <string>

#include "lib/util/dprintf.h"
#include "master/local_mailer.h"
#include "master/master.h"

namespace {

// Subject of the obituary and of the restart report; mail_to_admin takes its subject from the
// caller.
const char kSubject[] = "Morvane Problem\n";

// The administrators up to the first empty entry; empty when the first is.
std::vector<string> recipients(const MasterSettings& s) {
  // With the entries "a", "" and "b" the result holds "a" alone.
  std::vector<string> r;
  for (const string& a : s.admins) {
    if (a.length() == 0) break;
    r.push_back(a);
  }
  return r;
}

std::string listText(const std::vector<string>& r) {
  std::string t;
  for (const string& a : r) t += std::string(a.c_str()) + " ";
  return t;
}

}  // namespace

// Reports the end of a daemon with the tail of its log. The status is the raw value from wait,
// which the macros below decode. Without settings, with obituaries switched off or with no
// administrator, no mail is built.
void Master::obituary(int status, const string& name, const string& program, const string& log) {
  dprintfx(D_DAEMON, "Entering Master::obituary\n");
  std::shared_ptr<const MasterSettings> s = settings();
  // Read once, so that the heading, the tail and the closing line agree on the count even if a new
  // configuration changes Lines meanwhile.
  const int lines = Lines.load();
  if (s && PublishObituaries.load()) {
    std::vector<string> to = recipients(*s);
    if (!to.empty()) {
      dprintfx(D_ALWAYS, "Sending obituary to %s\n", listText(to).c_str());
      LocalMailer mail(s->mail, to, string(kSubject));
      // A daemon that calls exit(3) is reported with status 3, one killed by SIGKILL with signal
      // 9.
      if (WIFEXITED(status)) {
        mail.append_line("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                         program.c_str(), my_machine.c_str(), WEXITSTATUS(status));
      } else {
        mail.append_line("\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(), my_machine.c_str(),
                         WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      }
      mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, name.c_str());
      std::string tail;
      // An unreadable log does not hold the mail back; the mail says so in place of the tail.
      if (lastLogLines(log.c_str(), lines, &tail) == 0) {
        mail.append_text(tail);
      } else {
        dprintfx(D_ALWAYS, "Can't open %s\n", log.c_str());
        mail.append_line("Can't open %s\n", log.c_str());
      }
      mail.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", lines, name.c_str());
      mail.send();
    }
  }
  dprintfx(D_DAEMON, "Leaving Master::obituary\n");
}

// Sends the given text, followed by the tail of the master's own log when lines is above 0.
// Callers that pass 0 get the text alone.
void Master::mail_to_admin(const char* subject, const char* text, int lines) {
  dprintfx(D_DAEMON, "Entering Master::mail_to_admin\n");
  std::shared_ptr<const MasterSettings> s = settings();
  // Before the first configuration there are no settings, which gives an empty list and so no
  // mail.
  std::vector<string> to = s ? recipients(*s) : std::vector<string>();
  if (!to.empty()) {
    dprintfx(D_ALWAYS, "Sending mail to %s\n", listText(to).c_str());
    LocalMailer mail(s->mail, to, string(subject));
    mail.append_line("%s\n\n", text);
    if (lines > 0) {
      mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, MasterLog.c_str());
      std::string tail;
      if (lastLogLines(MasterLog.c_str(), lines, &tail) == 0) {
        mail.append_text(tail);
      } else {
        mail.append_line("Can't open %s\n", MasterLog.c_str());
      }
      mail.append_line("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines, MasterLog.c_str());
    }
    mail.send();
  }
  dprintfx(D_DAEMON, "Leaving Master::mail_to_admin\n");
}

// Reports the exceeded budget and does not end the master itself. The two log lines at the end are
// written even when there is nobody to mail.
void Master::mail_exceeded_restarts_per_hour(const char* name) {
  dprintfx(D_DAEMON, "Entering Master::mail_exceeded_restarts_per_hour\n");
  std::shared_ptr<const MasterSettings> s = settings();
  std::vector<string> to = s ? recipients(*s) : std::vector<string>();
  if (!to.empty()) {
    LocalMailer mail(s->mail, to, string(kSubject));
    mail.append_line("HELP!\n\n");
    // The number is the budget init_params stored, as restartIntervalMs returned it.
    mail.append_line("The Morv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n", my_machine.c_str(),
                     RestartsPerHour.load(), name);
    mail.append_line("Morvane will be terminated.\n");
    mail.send();
  }
  dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
  dprintfx(D_ALWAYS, "Morvane will be terminated.\n");
  dprintfx(D_DAEMON, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}
