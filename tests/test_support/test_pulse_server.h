#pragma once
// A PulseAudio server of the test's own: its own runtime folder and home, no idle exit, and two
// null sinks: "mic", whose monitor is the default source (what is played into "mic" is what
// the microphone hears), and "spk" ("TestSpeaker"), the default sink (what is played reaches
// its monitor). The test process (and every child it starts) is pointed at it through
// PULSE_SERVER and PULSE_COOKIE; the variables are restored and the server is stopped by its
// process id at the end. Helpers run pactl, play raw samples into a sink and record a monitor.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

extern char** environ;

namespace quillane {

class TestPulseServer {
 public:
  static constexpr std::string_view kMicSink = "mic";
  static constexpr std::string_view kMicSource = "mic.monitor";
  static constexpr std::string_view kSpeakerSink = "spk";
  static constexpr std::string_view kSpeakerMonitor = "spk.monitor";
  static constexpr std::string_view kSpeakerDescription = "TestSpeaker";

  static bool available() {
    return ::access("/usr/bin/pulseaudio", X_OK) == 0 && ::access("/usr/bin/pactl", X_OK) == 0 &&
           ::access("/usr/bin/pacat", X_OK) == 0;
  }

  TestPulseServer() {
    ::chmod(folder_.path().c_str(), 0700);
    for (const char* name : kVariables) {
      const char* value = ::getenv(name);
      previous_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("PULSE_SERVER", serverAddress().c_str(), 1);
    ::setenv("PULSE_COOKIE", (folder_.path() / "cookie").c_str(), 1);

    pid_ = spawn({"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                  "-n", "--disable-shm=yes", "--load=module-native-protocol-unix",
                  "--load=module-null-sink sink_name=spk "
                  "sink_properties=device.description=TestSpeaker",
                  "--load=module-null-sink sink_name=mic"},
                 serverEnvironment(), folder_.path() / "server.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!pactl({"info"})) {
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("the test PulseAudio server did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pactl({"set-default-sink", std::string(kSpeakerSink)});
    pactl({"set-default-source", std::string(kMicSource)});
  }

  ~TestPulseServer() {
    stop();
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (previous_[i]) {
        ::setenv(kVariables[i], previous_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }
  TestPulseServer(const TestPulseServer&) = delete;
  TestPulseServer& operator=(const TestPulseServer&) = delete;

  std::string serverAddress() const {
    return "unix:" + (folder_.path() / "pulse" / "native").string();
  }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Runs pactl against this server; its standard output, or absent when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"/usr/bin/pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::filesystem::path output = folder_.path() / ("pactl-" + uniqueSuffix());
    const int pid = spawn(argv, clientEnvironment(), output);
    const bool ok = waitFor(pid, std::chrono::seconds(10)) == 0;
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(output);
    if (!ok) return std::nullopt;
    return text;
  }

  // Starts playing 16 kHz mono samples into a sink and returns at once. The sound starts within
  // a few tens of milliseconds; the player keeps half a second buffered, so that a busy machine
  // that leaves it waiting for the processor leaves no gap in the sound; it lingers about two
  // seconds after it (a null sink's drain) and is collected when the server stops.
  void play(std::string_view sink, const std::vector<std::int16_t>& samples) {
    const std::filesystem::path file = folder_.path() / ("play-" + uniqueSuffix() + ".raw");
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    }
    players_.push_back(spawn(
        {"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
         "--latency-msec=500", "--device=" + std::string(sink), file.string()},
        clientEnvironment(), folder_.path() / "pacat.log"));
  }

  // Records a source as 16 kHz mono samples from construction until `finish`.
  class Recording {
   public:
    Recording(const TestPulseServer& server, std::string_view source)
        : file_(server.folder() / ("record-" + server.uniqueSuffix() + ".raw")) {
      pid_ = spawn(
          {"/usr/bin/pacat", "--record", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
           "--latency-msec=20", "--device=" + std::string(source), file_.string()},
          server.clientEnvironment(), server.folder() / "parec.log");
    }
    ~Recording() {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, std::chrono::seconds(5));
      }
      std::filesystem::remove(file_);
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Whether the recorder has written anything yet (it is then connected and running).
    bool started() const {
      std::error_code error;
      return std::filesystem::file_size(file_, error) > 0 && !error;
    }

    // What the recorder has written so far, while it records on.
    std::vector<std::int16_t> soFar() const {
      std::ifstream in(file_, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::int16_t> samples(bytes.size() / sizeof(std::int16_t));
      std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
      return samples;
    }

    // Stops the recorder and returns everything it recorded.
    std::vector<std::int16_t> finish() {
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitFor(pid_, std::chrono::seconds(5));
        pid_ = 0;
      }
      return soFar();
    }

   private:
    std::filesystem::path file_;
    int pid_ = 0;
  };

  // A sine tone at 16 kHz.
  static std::vector<std::int16_t> tone(double hertz, double seconds, double amplitude) {
    const auto count = static_cast<std::size_t>(seconds * 16000);
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
      samples[i] = static_cast<std::int16_t>(
          std::lround(amplitude * std::sin(2 * M_PI * hertz * static_cast<double>(i) / 16000)));
    }
    return samples;
  }

  // The root mean square of the loudest stretch of `window` samples (stepping by a tenth of
  // it); 0 when there are fewer samples.
  static double loudestRms(const std::vector<std::int16_t>& samples, std::size_t window = 4800) {
    double best = 0;
    for (std::size_t start = 0; start + window <= samples.size(); start += window / 10) {
      best = std::max(best, rms({samples.begin() + static_cast<std::ptrdiff_t>(start),
                                 samples.begin() + static_cast<std::ptrdiff_t>(start + window)}));
    }
    return best;
  }

  // The root mean square of samples.
  static double rms(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (std::int16_t sample : samples) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size()));
  }

 private:
  static constexpr std::array<const char*, 2> kVariables{"PULSE_SERVER", "PULSE_COOKIE"};

  std::vector<std::string> serverEnvironment() const {
    std::vector<std::string> environment = clientEnvironment();
    environment.push_back("XDG_RUNTIME_DIR=" + folder_.path().string());
    environment.push_back("HOME=" + folder_.path().string());
    return environment;
  }

  std::vector<std::string> clientEnvironment() const {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (text.starts_with("PULSE_") || text.starts_with("XDG_RUNTIME_DIR=") ||
          text.starts_with("HOME=")) {
        continue;
      }
      environment.emplace_back(text);
    }
    environment.push_back("PULSE_SERVER=" + serverAddress());
    environment.push_back("PULSE_COOKIE=" + (folder_.path() / "cookie").string());
    environment.push_back("HOME=" + folder_.path().string());
    return environment;
  }

  std::string uniqueSuffix() const {
    return std::to_string(::getpid()) + "-" + std::to_string(counter_++);
  }

  static int spawn(std::vector<std::string> argv, std::vector<std::string> environment,
                   const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& text : texts) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(environment);
    int pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                                      envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("could not start " + argv[0]);
    return pid;
  }

  // The exit status, or -1 when the time ran out (the process is then killed) or it was
  // signalled.
  static int waitFor(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const int reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (reaped < 0) return -1;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void stop() {
    for (int player : players_) {
      ::kill(player, SIGKILL);
      waitFor(player, std::chrono::seconds(5));
    }
    players_.clear();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitFor(pid_, std::chrono::seconds(5));
    pid_ = 0;
  }

  TempDir folder_;
  std::vector<std::optional<std::string>> previous_;
  int pid_ = 0;
  std::vector<int> players_;
  mutable int counter_ = 0;
};

}  // namespace quillane
