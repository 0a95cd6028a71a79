#include "test_support/tmux_client_on_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/terminal/live_terminal_stream.h"
#include "test_support/shell_command_output.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "check";

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

// The environment of every tmux program started here: nothing of the machine's user.
std::vector<std::string> cleanEnvironment(const std::filesystem::path& folder) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin",
          "HOME=" + folder.string(),
          "TMUX_TMPDIR=" + folder.string(),
          "SHELL=/bin/sh",
          "TERM=xterm-256color",
          "LC_ALL=C.UTF-8",
          "PS1=$ "};
}

// Whether the process that has the id now is the tmux server on `socket`.
bool isServerOn(pid_t pid, const std::string& socket) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
  return text.find(socket) != std::string::npos;
}

void killChildAndWait(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    // Collected, or not ours to collect any more: its id is no longer this child's to signal.
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

bool TmuxClientOnPTY::tmuxAvailable() {
  return LiveTerminalStream::isExecutableFile(LiveTerminalStream::tmuxExecutablePath());
}

TmuxClientOnPTY::TmuxClientOnPTY(int columns, int rows) : socket_((folder_.path() / "sock")) {
  std::string start = "new-session -d -s ";
  start.append(kSession).append(" -c ").append(shellQuoted(folder_.path()));
  start.append(" -x ").append(std::to_string(columns)).append(" -y ").append(std::to_string(rows));
  start.append(" /bin/sh \\; set-option -g status off");
  tmux(start);
  const std::string pid = tmux("display-message -p -t " + std::string(kSession) + " '#{pid}'");
  // The server is not our child and may end on its own; it is held by a descriptor so that
  // ending it later cannot signal a process that took its id. The descriptor is the server's
  // when the id named the server while the descriptor's process still ran.
  const pid_t serverPid = std::atoi(pid.c_str());
  server_ = ProcessHandle(serverPid);
  if (serverPid <= 0 || !server_.valid() || !isServerOn(serverPid, socket_) || server_.ended()) {
    server_ = ProcessHandle();
    tmux("kill-server");
    throw std::runtime_error("tmux server did not start: " + pid);
  }

  std::vector<std::string> arguments{LiveTerminalStream::tmuxExecutablePath(),
                                     "-u",
                                     "-f",
                                     "/dev/null",
                                     "-S",
                                     socket_,
                                     "attach-session",
                                     "-t",
                                     kSession};
  const std::vector<std::string> environment = cleanEnvironment(folder_.path());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& variable : environment)
    envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  clientPid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (clientPid_ < 0) {
    server_.terminate(2s);
    throw std::runtime_error("forkpty failed");
  }
  if (clientPid_ == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

TmuxClientOnPTY::~TmuxClientOnPTY() {
  killChildAndWait(clientPid_);
  if (master_ >= 0) ::close(master_);
  server_.terminate(2s);
}

std::string TmuxClientOnPTY::read(std::chrono::milliseconds wait) {
  std::string bytes;
  pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(master_, buffer, sizeof buffer);
    if (count > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // nothing more for now, or the client has ended
    }
  }
  return bytes;
}

void TmuxClientOnPTY::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(master_, bytes.data(), bytes.size());
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count < 0 && errno != EINTR && errno != EAGAIN) {
      throw std::runtime_error("write to the tmux client failed");
    } else {
      pollfd ready{.fd = master_, .events = POLLOUT, .revents = 0};
      ::poll(&ready, 1, 100);
    }
  }
}

void TmuxClientOnPTY::resize(int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("TIOCSWINSZ failed");
}

std::string TmuxClientOnPTY::tmux(const std::string& arguments) const {
  std::string command = "env -i";
  for (const std::string& variable : cleanEnvironment(folder_.path())) {
    command.append(" ").append(shellQuoted(variable));
  }
  command.append(" ").append(shellQuoted(LiveTerminalStream::tmuxExecutablePath()));
  command.append(" -f /dev/null -S ").append(shellQuoted(socket_)).append(" ");
  command.append(arguments).append(" 2>/dev/null");
  return shellCommandOutput(command);
}

}  // namespace quillane
