// Linux backend of the program runner: posix_spawn with one pipe for both output streams.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/program_runner.h"

extern char** environ;

namespace quillane {

ProgramRun runProgramToEnd(const std::string& executable,
                           const std::vector<std::string>& arguments) {
  std::array<int, 2> pipeFDs{-1, -1};
  if (::pipe2(pipeFDs.data(), O_CLOEXEC) != 0) return {-1, std::strerror(errno)};

  std::vector<std::string> argvText{executable};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& item : argvText) argv.push_back(item.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFDs[1]);
  if (spawned != 0) {
    ::close(pipeFDs[0]);
    return {-1, std::strerror(spawned)};
  }

  ProgramRun run;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(pipeFDs[0], buffer.data(), buffer.size());
    if (count > 0) {
      run.output.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFDs[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {-1, std::move(run.output)};
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace quillane
