#pragma once
// The owner's project list, "projects.json" in the configuration folder: a JSON array of
// objects whose members are optional texts ("id", "title", "subtitle", "directoryPath",
// "defaultTmuxSession", "recommendedAgentId", "stackBadge"). The daemon only reads it, afresh on
// every use, so the owner's edits take effect at once. Everything in it is untrusted: a file
// that is missing, larger than 256 KiB or not of that form gives an empty list, and an entry
// that does not validate is skipped. Holds no mutable state; calls from several threads are
// independent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/status_records.h"

namespace quillane {

class ProjectShortcutStore {
 public:
  static constexpr std::size_t kMaxProjects = 30;
  static constexpr std::uintmax_t kMaxFileBytes = 262144;
  static constexpr std::size_t kMaxDirectoryPathCharacters = 1024;

  // The file's name in the configuration folder.
  static constexpr std::string_view kFileName = "projects.json";

  explicit ProjectShortcutStore(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}

  const std::filesystem::path& fileURL() const { return fileURL_; }

  // At most 30 projects, in file order, the first of two with the same id kept. Never throws.
  std::vector<ProjectShortcutDefinition> load() const;
  // The first loaded project whose id is exactly `id`; the file is read again.
  std::optional<ProjectShortcutDefinition> project(std::string_view id) const;

  // Trimmed; every character but ASCII letters, digits, "-" and "_" becomes "-"; runs of "-"
  // become one and the ends lose theirs; then the first 40 characters.
  static std::string slugKeepingCase(std::string_view text);

 private:
  std::filesystem::path fileURL_;
};

}  // namespace quillane
