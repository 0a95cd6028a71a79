#include "core/files/clipboard_file_writer.h"

#include <boost/url/url.hpp>
#include <iostream>

#include "core/files/clipboard_picture.h"

namespace quillane {

std::vector<ClipboardOwner::Target> clipboardTargetsForFile(const std::filesystem::path& file,
                                                            const std::optional<Bytes>& png) {
  boost::urls::url url("file://");
  url.set_path(file.string());
  const std::string fileURL(url.buffer());
  std::vector<ClipboardOwner::Target> targets{
      {"text/uri-list", toBytes(fileURL + "\r\n")},
      {"x-special/gnome-copied-files", toBytes("copy\n" + fileURL)},
  };
  if (png) targets.push_back({"image/png", *png});
  return targets;
}

DownloadsFileReceiver::ClipboardWriter makeClipboardFileWriter(
    std::shared_ptr<ClipboardOwner> owner, ClipboardPictureLog log) {
  if (!log) log = [](const std::string& line) { std::cout << line << std::endl; };
  return [owner = std::move(owner), log = std::move(log)](const std::filesystem::path& file,
                                                          bool isPicture) {
    std::optional<Bytes> png;
    if (isPicture) {
      auto conversion = ClipboardPicture::downsampledPNG(file);
      png = std::move(conversion.png);
      if (!png) {
        log("The picture " + file.filename().string() +
            " goes on the clipboard as a file only: " + conversion.refusal + ".");
      }
    }
    return owner->offer(clipboardTargetsForFile(file, png), kClipboardWait);
  };
}

}  // namespace quillane
