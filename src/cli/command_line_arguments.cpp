#include "cli/command_line_arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillane {

CommandLineArguments CommandLineArguments::fromMain(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return CommandLineArguments(std::move(args));
}

std::string CommandLineArguments::command() const {
  return args_.empty() ? std::string(kDefaultCommand) : args_.front();
}

std::optional<std::string> CommandLineArguments::positional(std::size_t index) const {
  if (index >= args_.size()) return std::nullopt;
  return args_[index];
}

bool CommandLineArguments::has(std::string_view flag) const {
  return std::find(args_.begin(), args_.end(), flag) != args_.end();
}

std::optional<std::string> CommandLineArguments::value(std::string_view flag) const {
  auto found = std::find(args_.begin(), args_.end(), flag);
  if (found == args_.end() || std::next(found) == args_.end()) return std::nullopt;
  return *std::next(found);
}

namespace {

bool isOneOf(std::string_view text, std::span<const std::string_view> flags) {
  return std::find(flags.begin(), flags.end(), text) != flags.end();
}

}  // namespace

bool CommandLineArguments::asksForHelp(const WordOptions& options) const {
  for (std::size_t i = 1; i < args_.size(); ++i) {
    if (args_[i] == kHelpFlag) return true;
    if (isOneOf(args_[i], options.valueFlags)) ++i;
  }
  return false;
}

std::optional<std::string> CommandLineArguments::firstUnknownOption(
    const WordOptions& options) const {
  for (std::size_t i = 1 + options.positionals; i < args_.size(); ++i) {
    const std::string& arg = args_[i];
    if (isOneOf(arg, options.valueFlags)) {
      ++i;  // its value, whatever it looks like
    } else if (arg.size() > 1 && arg.front() == '-' && !isOneOf(arg, options.flags)) {
      return arg;
    }
  }
  return std::nullopt;
}

std::optional<double> CommandLineArguments::parseSeconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  // Plain decimal notation only: no hexadecimal, infinities or NaNs.
  auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> CommandLineArguments::parsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, port, 10);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return port;
}

}  // namespace quillane
