#pragma once
// The owner-facing output of the command line: report lines on standard output, errors on
// standard error. Lines may come from several threads (the relay channel request and the
// direct-link connector report progress from theirs), so each line is written whole under a
// lock. Under the launch agent standard output is a log file, so the log callback flushes every
// line at once.
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace quillane {

class Console {
 public:
  using LogCallback = std::function<void(const std::string&)>;

  Console(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // `text` and a newline on standard output.
  void line(std::string_view text);
  // `text` exactly as given on standard output (a drawing that brings its own newlines).
  void write(std::string_view text);
  // `text` and a newline on standard error, flushed.
  void errorLine(std::string_view text);
  void flush();
  // Writes a line on standard output and flushes it at once.
  LogCallback logCallback();
  // Writes a line on standard error (flushed, as every error line).
  LogCallback errorLogCallback();

 private:
  std::mutex lock_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace quillane
