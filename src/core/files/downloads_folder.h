#pragma once
// Where the owner keeps downloads.
#include <filesystem>

namespace quillane {

// XDG_DOWNLOAD_DIR from `home`/.config/user-dirs.dirs when it names a folder other than the
// home folder itself ("$HOME/..." or an absolute path), else `home`/Downloads.
std::filesystem::path ownersDownloadsFolder(const std::filesystem::path& home);

}  // namespace quillane
