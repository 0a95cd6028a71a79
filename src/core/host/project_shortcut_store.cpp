#include "core/host/project_shortcut_store.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "platform/host_process_info.h"
#include "shared/json/json_coding.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::size_t kMaxSlugCharacters = 40;
constexpr std::size_t kMaxTitleCharacters = 60;
constexpr std::size_t kMaxSubtitleCharacters = 120;
constexpr std::size_t kMaxAgentIdCharacters = 40;
constexpr std::size_t kMaxStackBadgeCharacters = 40;
constexpr std::string_view kAutomaticAgentId = "ql-auto";
constexpr std::string_view kSessionPrefix = "ql-";

// One object of the file: every member an optional text.
struct Entry {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> directoryPath;
  std::optional<std::string> defaultTmuxSession;
  std::optional<std::string> recommendedAgentId;
  std::optional<std::string> stackBadge;
};

// A member that is absent or null is absent; any other type makes the whole file unreadable.
std::optional<std::string> optionalText(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw DecodingError(std::string("\"") + key + "\" is not a text");
  return found->get<std::string>();
}

std::vector<Entry> decodeEntries(const std::string& text) {
  const Json document = parseJsonText(text);
  if (!document.is_array()) throw DecodingError("the project list is not an array");
  std::vector<Entry> entries;
  entries.reserve(document.size());
  for (const Json& object : document) {
    if (!object.is_object()) throw DecodingError("a project is not an object");
    entries.push_back(Entry{
        .id = optionalText(object, "id"),
        .title = optionalText(object, "title"),
        .subtitle = optionalText(object, "subtitle"),
        .directoryPath = optionalText(object, "directoryPath"),
        .defaultTmuxSession = optionalText(object, "defaultTmuxSession"),
        .recommendedAgentId = optionalText(object, "recommendedAgentId"),
        .stackBadge = optionalText(object, "stackBadge"),
    });
  }
  return entries;
}

// The file when it exists, is at most `kMaxFileBytes` long and can be read whole; never reads
// more than one byte past the limit, even when the file grows meanwhile.
std::optional<std::string> readBoundedFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > ProjectShortcutStore::kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(ProjectShortcutStore::kMaxFileBytes) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > ProjectShortcutStore::kMaxFileBytes) return std::nullopt;
  return text;
}

// A leading "~" alone or followed by a user name, up to the first "/", becomes that user's
// home folder; an unknown user leaves the text as it is.
std::string expandingTilde(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const auto slash = path.find('/');
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::optional<std::filesystem::path> home = user.empty()
                                                  ? std::optional(HostProcessInfo::homeDirectory())
                                                  : HostProcessInfo::homeDirectoryOfUser(user);
  if (!home || home->empty()) return path;
  std::string expanded = home->string();
  // "/" as a home folder followed by "/x" must not give "//x" (normalising removes it anyway).
  while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
  return expanded + rest;
}

// "." and ".." resolved, repeated and trailing "/" removed; links are not followed.
std::string normalisedAbsolutePath(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replacingUnderscores(std::string text) {
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return text;
}

// Trimmed and cut to `limit` characters; absent when nothing is left.
std::optional<std::string> trimmedText(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  std::string trimmed = trimmingWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return firstGraphemeClusters(trimmed, limit);
}

std::optional<ProjectShortcutDefinition> definitionOf(const Entry& entry) {
  if (!entry.directoryPath) return std::nullopt;
  const std::string trimmedPath = trimmingWhitespaceAndNewlines(*entry.directoryPath);
  if (trimmedPath.empty()) return std::nullopt;
  const std::string expanded = expandingTilde(trimmedPath);
  if (expanded.empty() || expanded.front() != '/') return std::nullopt;
  if (expanded.find('\0') != std::string::npos) return std::nullopt;
  if (firstGraphemeClusters(expanded, ProjectShortcutStore::kMaxDirectoryPathCharacters + 1) !=
      firstGraphemeClusters(expanded, ProjectShortcutStore::kMaxDirectoryPathCharacters)) {
    return std::nullopt;
  }

  ProjectShortcutDefinition project;
  project.directoryPath = normalisedAbsolutePath(expanded);
  const std::string folderName = lastComponent(project.directoryPath);

  project.id = ProjectShortcutStore::slugKeepingCase(
      replacingUnderscores(lowercasedText(entry.id ? *entry.id : folderName)));
  if (project.id.empty()) return std::nullopt;

  const std::string session = entry.defaultTmuxSession
                                  ? ProjectShortcutStore::slugKeepingCase(*entry.defaultTmuxSession)
                                  : std::string();
  project.defaultTmuxSession = session.empty() ? std::string(kSessionPrefix) + project.id : session;
  project.title = trimmedText(entry.title, kMaxTitleCharacters).value_or(folderName);
  project.subtitle = trimmedText(entry.subtitle, kMaxSubtitleCharacters).value_or("");
  project.recommendedAgentId = trimmedText(entry.recommendedAgentId, kMaxAgentIdCharacters)
                                   .value_or(std::string(kAutomaticAgentId));
  project.stackBadge = trimmedText(entry.stackBadge, kMaxStackBadgeCharacters).value_or("");
  return project;
}

}  // namespace

std::vector<ProjectShortcutDefinition> ProjectShortcutStore::load() const {
  try {
    const auto text = readBoundedFile(fileURL_);
    if (!text) return {};
    std::vector<ProjectShortcutDefinition> projects;
    std::set<std::string> takenIds;
    for (const Entry& entry : decodeEntries(*text)) {
      if (projects.size() >= kMaxProjects) break;
      auto project = definitionOf(entry);
      if (!project || !takenIds.insert(project->id).second) continue;
      projects.push_back(std::move(*project));
    }
    return projects;
  } catch (...) {
    return {};
  }
}

std::optional<ProjectShortcutDefinition> ProjectShortcutStore::project(std::string_view id) const {
  for (auto& project : load()) {
    if (project.id == id) return std::move(project);
  }
  return std::nullopt;
}

std::string ProjectShortcutStore::slugKeepingCase(std::string_view text) {
  const std::string trimmed = trimmingWhitespaceAndNewlines(text);
  std::string slug;
  bool pendingDash = false;
  for (const char c : trimmed) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!kept) {
      // "-" itself and every other character separate pieces.
      pendingDash = !slug.empty();
      continue;
    }
    if (pendingDash) slug += '-';
    pendingDash = false;
    slug += c;
  }
  if (slug.size() > kMaxSlugCharacters) slug.resize(kMaxSlugCharacters);
  return slug;
}

}  // namespace quillane
