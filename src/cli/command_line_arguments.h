#pragma once
// The process arguments as every command word reads them: the word is the first argument
// ("status" when there is none), and an option is found anywhere in the list, by its presence
// or as the argument right after it. Options a word does not know are simply never asked for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

class CommandLineArguments {
 public:
  static constexpr std::string_view kDefaultCommand = "status";

  // `args` without the program path.
  explicit CommandLineArguments(std::vector<std::string> args) : args_(std::move(args)) {}
  // From main's parameters: the program path is dropped.
  static CommandLineArguments fromMain(int argc, const char* const* argv);

  const std::vector<std::string>& all() const { return args_; }
  // The first argument, or "status".
  std::string command() const;
  // The argument at `index` (0 is the command word), or absent.
  std::optional<std::string> positional(std::size_t index) const;

  // Whether some argument, the command word included, equals `flag`.
  bool has(std::string_view flag) const;
  // The argument right after the first one equal to `flag`, taken unchanged even when it
  // starts with "--"; absent when the flag is missing or last.
  std::optional<std::string> value(std::string_view flag) const;

  // The options a word takes: flags that count by their presence, flags followed by their
  // value, and how many arguments right after the word it reads by place (`revoke <device-id>`).
  struct WordOptions {
    std::span<const std::string_view> flags;
    std::span<const std::string_view> valueFlags;
    std::size_t positionals = 0;
  };
  // "--help" after the word, other than as the value of a value flag.
  static constexpr std::string_view kHelpFlag = "--help";
  bool asksForHelp(const WordOptions& options) const;
  // The first argument after the word that looks like an option ("-" and more) and that the
  // word does not take; the values of value flags and the arguments read by place are not
  // looked at. Absent when there is none.
  std::optional<std::string> firstUnknownOption(const WordOptions& options) const;

  // A whole decimal number of seconds, possibly with a fraction; absent for text that is not
  // one, is not finite, or lies outside the signed 64-bit range.
  static std::optional<double> parseSeconds(std::string_view text);
  // A decimal port 0...65535; absent for anything else.
  static std::optional<std::uint16_t> parsePort(std::string_view text);

 private:
  std::vector<std::string> args_;
};

}  // namespace quillane
