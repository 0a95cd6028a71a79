#include "core/terminal/isolated_tmux_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace quillane {

namespace {

constexpr std::array<std::string_view, 6> kCopiedVariables{"HOME",  "USER",   "LOGNAME",
                                                           "SHELL", "TMPDIR", "TMUX_TMPDIR"};
constexpr std::string_view kPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view kDefaultLocale = "en_US.UTF-8";
constexpr std::string_view kDefaultShell = "/bin/zsh";

}  // namespace

std::string userHomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

EnvironmentVariables currentProcessEnvironment() {
  EnvironmentVariables variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

std::vector<std::string> isolatedTmuxEnvironment(const EnvironmentVariables& daemon) {
  EnvironmentVariables child;
  for (std::string_view name : kCopiedVariables) {
    if (auto found = daemon.find(std::string(name)); found != daemon.end()) {
      child.emplace(found->first, found->second);
    }
  }
  child["PATH"] = kPath;
  child["TERM"] = "xterm-256color";
  child["COLORTERM"] = "truecolor";
  const auto lang = daemon.find("LANG");
  child["LANG"] =
      lang != daemon.end() && !lang->second.empty() ? lang->second : std::string(kDefaultLocale);
  child["LC_CTYPE"] = kDefaultLocale;
  child["QUILLANE_REMOTE"] = "1";
  child.try_emplace("SHELL", kDefaultShell);

  std::vector<std::string> entries;
  entries.reserve(child.size());
  for (const auto& [name, value] : child) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace quillane
