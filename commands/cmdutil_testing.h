// What the command-line support tests share: a default printer that keeps
// the lines it is given, and argument vectors of modifiable words.
#ifndef MORV_COMMANDS_CMDUTIL_TESTING_H
#define MORV_COMMANDS_CMDUTIL_TESTING_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/cmdutil_platform.h"
#include "lib/util/printer.h"

namespace cmdutil_testing {

// An output object that keeps every line.
class LineCollector : public PrinterObj {
 public:
  explicit LineCollector(std::vector<std::string>* lines) : lines_(lines) {}
  int open(char*) override { return 0; }
  int dprintfx(String* line) override {
    int n = line->length();
    lines_->push_back(line->c_str());
    delete line;
    return n;
  }
  int dcopy(char*) override { return -1; }
  const char* getName() override { return "collector"; }

 private:
  std::vector<std::string>* lines_;
};

// Makes a collecting printer the default for its lifetime, with the program
// name "tcmd".
class CapturedOutput {
 public:
  CapturedOutput() {
    printer_ = new Printer(new LineCollector(&lines_), D_ALWAYS);
    printer_->get_ref("test");
    Printer::setDefPrinter(printer_);
    saved_name_ = MyName;
    MyName = "tcmd";
  }
  ~CapturedOutput() {
    MyName = saved_name_;
    Printer::setDefPrinter(nullptr);
    printer_->rel_ref("test");
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string text() const {
    std::string all;
    for (const std::string& l : lines_) all += l;
    return all;
  }
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
  Printer* printer_;
  const char* saved_name_;
};

// A null-terminated vector of modifiable copies of 'words', as main gets it.
class Args {
 public:
  explicit Args(const std::vector<std::string>& words) {
    for (const std::string& w : words) {
      store_.emplace_back(new char[w.size() + 1]);
      memcpy(store_.back().get(), w.c_str(), w.size() + 1);
      argv_.push_back(store_.back().get());
    }
    argv_.push_back(nullptr);
  }
  char** argv() { return argv_.data(); }
  int argc() const { return static_cast<int>(argv_.size()) - 1; }
  // Index of the word a cursor stands on.
  long at(char** cursor) const { return cursor - argv_.data(); }

 private:
  std::vector<std::unique_ptr<char[]>> store_;
  std::vector<char*> argv_;
};

// The entries of a null-terminated string list.
inline std::vector<std::string> entries(char** list) {
  std::vector<std::string> out;
  for (char** p = list; p != nullptr && *p != nullptr; p++) out.push_back(*p);
  return out;
}

}  // namespace cmdutil_testing

#endif  // MORV_COMMANDS_CMDUTIL_TESTING_H
