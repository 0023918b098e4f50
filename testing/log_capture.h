// A test fixture that captures the log: useFlags() installs a default
// printer over a file named for the running test, lines() reads back what
// was written, and the printer and file go away with the test.
// Header-only, so a test needs no further library to use it.
#ifndef MORV_TESTING_LOG_CAPTURE_H
#define MORV_TESTING_LOG_CAPTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

class LogCaptureTest : public testing::Test {
 protected:
  // 'prefix' begins the log file's name, so tests of different programs
  // running at once keep apart.
  explicit LogCaptureTest(const char* prefix) : prefix_(prefix) {}

  void TearDown() override {
    if (printer_ == nullptr) return;
    Printer::setDefPrinter(nullptr);
    printer_->rel_ref("test");
    unlink(log_.c_str());
  }
  void useFlags(DebugFlags_t flags) {
    log_ = testing::TempDir() + prefix_ + "." + std::to_string(getpid()) + "." +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    unlink(log_.c_str());
    printer_ = new Printer(new PrinterToFile(log_.c_str(), "w"), flags);
    printer_->get_ref("test");
    Printer::setDefPrinter(printer_);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string log_;
  Printer* printer_ = nullptr;

 private:
  std::string prefix_;
};

#endif  // MORV_TESTING_LOG_CAPTURE_H
