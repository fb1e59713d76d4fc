// Result lines of a guest test program, read back from the console by
// run.sh:
//   PASS <suite>: <check>[: detail]
//   FAIL <suite>: <check>: detail
//   SKIP <suite>: <check>: skipped: <why>
//   FIGURE <suite>: <name>: <value>
// closing with "<suite>: N passed, N failed, N skipped".
#pragma once

#include <cstdarg>
#include <string>

namespace vexil::guest {

class Report {
 public:
  explicit Report(std::string suite) : suite_(std::move(suite)) {}

  bool check(bool ok, const std::string& name, const std::string& detail = {});
  void skip(const std::string& name, const std::string& why);
  void figure(const std::string& name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  int failed() const { return failed_; }
  // Prints the closing line; the process exit code (0: nothing failed).
  int finish();

 private:
  std::string suite_;
  int passed_ = 0;
  int failed_ = 0;
  int skipped_ = 0;
};

// printf into a std::string, for check details.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexil::guest
