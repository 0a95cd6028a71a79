#pragma once
// The environment of every tmux program the daemon starts, live terminal clients and one-shot
// commands alike. It is built from a short list of the daemon's variables plus fixed values, so
// nothing else of the daemon's environment (the relay channel secret above all) reaches tmux,
// the tmux server it may start, or the shells that server starts later.
#include <map>
#include <string>
#include <vector>

namespace quillane {

using EnvironmentVariables = std::map<std::string, std::string>;

// The user's home folder: "HOME" when set, else the account's folder, else "/".
std::string userHomeFolder();

// The variables of this process.
EnvironmentVariables currentProcessEnvironment();

// "NAME=value" entries: "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR" and "TMUX_TMPDIR" copied
// when set (the last one so that every tmux program finds the same server socket folder); a
// fixed "PATH"; "TERM" "xterm-256color"; "COLORTERM" "truecolor"; "LANG" copied when set and
// not empty, else "en_US.UTF-8"; "LC_CTYPE" "en_US.UTF-8"; "QUILLANE_REMOTE" "1"; and "SHELL"
// "/bin/zsh" when the daemon has none.
std::vector<std::string> isolatedTmuxEnvironment(const EnvironmentVariables& daemon);

}  // namespace quillane
