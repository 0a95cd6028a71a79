#pragma once
// An open folder reached through names none of which is a symbolic link, so that files made in
// it land where they were meant to, even if a link is put in place of a folder meanwhile.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillane {

class LinklessFolder {
 public:
  // Why a folder could not be opened: the path that failed and the system error.
  class Error : public std::runtime_error {
   public:
    Error(std::filesystem::path path, int errorNumber);
    const std::filesystem::path& path() const { return path_; }
    int errorNumber() const { return errorNumber_; }
    // A link or a file stands where a folder belongs.
    bool isNotAFolder() const;

   private:
    std::filesystem::path path_;
    int errorNumber_;
  };

  // Opens `base` (following links), then each of `names` below it without following links.
  // With `createMode`, missing folders are created: `base` and its parents with default
  // permissions, each of `names` with `createMode` (and set to it when `forceMode`). Throws
  // Error.
  static LinklessFolder open(const std::filesystem::path& base,
                             const std::vector<std::string>& names,
                             std::optional<unsigned> createMode = std::nullopt,
                             bool forceMode = false);

  LinklessFolder(LinklessFolder&& other) noexcept;
  LinklessFolder& operator=(LinklessFolder&& other) noexcept;
  LinklessFolder(const LinklessFolder&) = delete;
  LinklessFolder& operator=(const LinklessFolder&) = delete;
  ~LinklessFolder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LinklessFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace quillane
