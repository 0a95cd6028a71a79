#include "core/files/clipboard_file_writer.h"

#include <boost/url/url.hpp>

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
    std::shared_ptr<ClipboardOwner> owner) {
  return [owner = std::move(owner)](const std::filesystem::path& file, bool isPicture) {
    const std::optional<Bytes> png =
        isPicture ? ClipboardPicture::downsampledPNG(file) : std::nullopt;
    return owner->offer(clipboardTargetsForFile(file, png), kClipboardWait);
  };
}

}  // namespace quillane
