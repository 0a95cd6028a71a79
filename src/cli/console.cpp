#include "cli/console.h"

namespace quillane {

void Console::line(std::string_view text) {
  std::lock_guard guard(lock_);
  out_ << text << '\n';
}

void Console::write(std::string_view text) {
  std::lock_guard guard(lock_);
  out_ << text;
}

void Console::errorLine(std::string_view text) {
  std::lock_guard guard(lock_);
  out_.flush();
  err_ << text << '\n';
  err_.flush();
}

void Console::flush() {
  std::lock_guard guard(lock_);
  out_.flush();
}

Console::LogCallback Console::logCallback() {
  return [this](const std::string& text) {
    std::lock_guard guard(lock_);
    out_ << text << '\n';
    out_.flush();
  };
}

Console::LogCallback Console::errorLogCallback() {
  return [this](const std::string& text) { errorLine(text); };
}

}  // namespace quillane
