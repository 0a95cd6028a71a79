#pragma once
// A fresh home folder for the built companion, with helpers to run it there and to read or
// seed the files of its configuration folder as the daemon keeps them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/security/paired_device_registry.h"
#include "shared/storage/secure_file.h"
#include "test_support/companion_process.h"
#include "test_support/temp_dir.h"

namespace quillane {

class CompanionHome {
 public:
  const std::filesystem::path& home() const { return folder_.path(); }
  std::filesystem::path configDir() const { return home() / ".config" / "quillane-vestrel"; }
  std::filesystem::path configFile(const std::string& name) const { return configDir() / name; }

  CompanionProcess::Result run(const std::vector<std::string>& args,
                               const CompanionProcess::Options& options = {}) const {
    return CompanionProcess::run(home(), args, options);
  }

  // The registry over the same file the companion uses.
  PairedDeviceRegistry registry() const {
    return PairedDeviceRegistry(configFile("paired-devices.json"));
  }

  std::string readConfigFile(const std::string& name) const {
    return readFileIfExists(configFile(name)).value_or("");
  }

 private:
  TempDir folder_;
};

// Stops a serving companion with `signal`: it says so ("Stopping (signal N)") and exits with
// status 0.
inline void expectCleanStop(CompanionProcess& daemon, int signal) {
  daemon.sendSignal(signal);
  const auto exit = daemon.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, 0);
  EXPECT_EQ(exit->status, 0);
  EXPECT_NE(daemon.out().find("Stopping (signal " + std::to_string(signal) + ")\n"),
            std::string::npos)
      << daemon.out();
}

// The permission bits of a file.
inline unsigned fileMode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The pieces of files from a phone that wait, unfinished, in `home`'s Downloads.
inline std::size_t unfinishedReceivedFilesIn(const std::filesystem::path& home) {
  const auto incoming = home / "Downloads" / "Farview Quillane" / ".incoming";
  std::error_code ignored;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(incoming, ignored)) {
    if (entry.path().extension() == ".part") ++count;
  }
  return count;
}

// The lines of a text, without their newlines.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace quillane
