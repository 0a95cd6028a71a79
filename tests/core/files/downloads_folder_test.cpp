#include "core/files/downloads_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace quillane {
namespace {

TEST(DownloadsFolder, FromTheUserDirsFileElseDownloads) {
  TempDir home;
  const auto& h = home.path();
  EXPECT_EQ(ownersDownloadsFolder(h), h / "Downloads");  // no file
  std::filesystem::create_directories(h / ".config");
  struct Case {
    std::string file;
    std::filesystem::path folder;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", h / "Téléchargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"\n",
       h / "a \"b\""},
      {"XDG_DOWNLOAD_DIR=\"/srv/in\"\n", "/srv/in"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", h / "Downloads"},  // switched off: not the home folder
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", h / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", h / "Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", h / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWARD/x\"\n", h / "Downloads"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", h / "Downloads"},
  };
  for (const auto& c : cases) {
    std::ofstream(h / ".config/user-dirs.dirs") << c.file;
    EXPECT_EQ(ownersDownloadsFolder(h), c.folder) << c.file;
  }
}

}  // namespace
}  // namespace quillane
