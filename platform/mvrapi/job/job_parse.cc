/*
 * Builds a job from a command file and checks it in a second pass. mvparseM() reads line by line,
 * collects the "# @ key = value" statements in a pending step, and at each queue statement gives
 * that step its id and moves it into the job. A failed parse sets the error text and leaves the
 * caller's job pointer null. mvparseV() takes the finished job and refuses one without steps or
 * with a step name used twice.
 */
#include "lib/job/job_parse.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "lib/job/job.h"
#include "lib/job/step.h"

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

void setError(string* error, const std::string& text) {
  if (error != nullptr) *error = string(text.c_str());
}

// Stores keyword 'key' of the step (job_name goes to the job).
void applyKeyword(Job& job, Step& step, const std::string& key, const std::string& value) {
  string v(value.c_str());
  if (key == "job_name") {
    job.name(v);
  } else if (key == "step_name") {
    step.name(v);
  } else if (key == "class") {
    step.stepClass(v);
  } else if (key == "group") {
    step.group(v);
  } else if (key == "account_no") {
    step.account(v);
  } else if (key == "comment") {
    step.comment(v);
  }
  // Other keywords are the full parser's; this one keeps what the job
  // model holds.
}

}  // namespace

int mvparseM(const char* file, Job** job_out, void*, void*, int, void*, int job_number, const char* schedd_host,
             MvConfig*, string* error, int, const char* submit_dir, const char* executable, int) {
  // Cleared before anything can fail, so the early returns needn't touch it.
  if (job_out != nullptr) *job_out = nullptr;
  std::ifstream in(file != nullptr ? file : "");
  if (!in) {
    setError(error, std::string("Cannot read the job command file ") + (file != nullptr ? file : "") + ".");
    return MV_PARSE_OPEN;
  }
  std::string host = schedd_host != nullptr ? schedd_host : "";
  // Host "h1" and number 7 give "h1.7"; its steps become "h1.7.0", "h1.7.1" and so on.
  std::string id = host + "." + std::to_string(job_number);
  Job* job = new Job(string(id.c_str()));
  // This reference keeps the job alive during the parse. On success it passes to the caller, who
  // must release it.
  job->get_ref("mvparseM");
  job->submitHost(string(host.c_str()));
  job->uid(getuid());
  job->gid(getgid());
  struct passwd pw;
  char buf[4096];
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) job->owner(string(pw.pw_name));
  (void)submit_dir;
  (void)executable;
  auto fail = [&](int rc, const std::string& why) {
    setError(error, why);
    job->rel_ref("mvparseM");
    return rc;
  };
  Step* step = nullptr;
  int count = 0;
  int line_no = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++line_no;
    // Measured on the raw line before trimming, so a long comment or script line fails as well.
    if (line.size() > MV_PARSE_MAX_LINE)
      return fail(MV_PARSE_TOO_LONG, "Line " + std::to_string(line_no) + " is too long.");
    std::string t = trim(line);
    // "  #  @  step_name =  two  " loses its blanks, the "#" and the "@" in turn and ends as
    // "step_name =  two". Lines without both marks are skipped as script text.
    if (t.compare(0, 1, "#") != 0) continue;
    t = trim(t.substr(1));
    if (t.compare(0, 1, "@") != 0) continue;
    t = trim(t.substr(1));
    // Made at the first statement after a queue, so a bare queue still yields a step, and nothing
    // carries over from the step before.
    if (step == nullptr) {
      step = new Step();
      step->get_ref("mvparseM");
    }
    if (t == "queue") {
      if (count >= MV_MAX_JOB_STEPS) {
        // The pending step isn't in the job's list yet, so it is released on its own before fail()
        // drops the job.
        step->rel_ref("mvparseM");
        return fail(MV_PARSE_TOO_MANY, "The job has too many steps.");
      }
      step->id(string((id + "." + std::to_string(count)).c_str()));
      job->stepList().addStep(step);
      // addStep() took its own reference, so the parser gives up the one it held.
      step->rel_ref("mvparseM");
      step = nullptr;
      ++count;
      continue;
    }
    // Only the first "=" splits, so a value may contain more of them. Without one the key stays
    // empty and the line is refused below.
    size_t eq = t.find('=');
    std::string key = eq == std::string::npos ? "" : trim(t.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(t.substr(eq + 1));
    if (key.empty() || key.find_first_of(" \t") != std::string::npos) {
      step->rel_ref("mvparseM");
      return fail(MV_PARSE_SYNTAX, "Line " + std::to_string(line_no) + " is not a keyword statement.");
    }
    if (key.size() > MV_PARSE_MAX_KEYWORD || value.size() > MV_PARSE_MAX_KEYWORD) {
      step->rel_ref("mvparseM");
      return fail(MV_PARSE_TOO_LONG, "A keyword or value of line " + std::to_string(line_no) + " is too long.");
    }
    applyKeyword(*job, *step, key, value);
  }
  // Keywords after the last queue statement belong to no step.
  if (step != nullptr) step->rel_ref("mvparseM");
  if (count == 0) return fail(MV_PARSE_NO_STEP, "The job command file has no queue statement.");
  if (job_out != nullptr) {
    *job_out = job;
  } else {
    job->rel_ref("mvparseM");
  }
  return 0;
}

int mvparseV(Job* job, MvConfig*, string* error, int) {
  if (job == nullptr || job->stepList().size() < 1) {
    setError(error, "The job has no steps.");
    return -1;
  }
  std::set<std::string> names;
  StepList::cursor_t c = nullptr;
  for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) {
    std::string n = s->name().c_str();
    // Unnamed steps don't clash, however many there are.
    if (n.empty()) continue;
    if (!names.insert(n).second) {
      setError(error, "The step name " + n + " is used twice.");
      return -1;
    }
  }
  return 0;
}
