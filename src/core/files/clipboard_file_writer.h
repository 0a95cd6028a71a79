#pragma once
// The receiver's clipboard writer on this computer: a saved file goes on the desktop's clipboard
// as a file for file managers and, when it is a picture, as a PNG for image editors.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files/downloads_file_receiver.h"
#include "platform/clipboard_owner.h"

namespace quillane {

// How long a copy may take before it is reported as failed.
inline constexpr std::chrono::milliseconds kClipboardWait{5000};

// The forms of a saved file on the clipboard: "text/uri-list", "x-special/gnome-copied-files"
// and, given a PNG, "image/png".
std::vector<ClipboardOwner::Target> clipboardTargetsForFile(const std::filesystem::path& file,
                                                            const std::optional<Bytes>& png);

// Where a picture that goes on the clipboard as a file only is told of, with the reason; the
// daemon's standard output unless given.
using ClipboardPictureLog = std::function<void(const std::string& line)>;

DownloadsFileReceiver::ClipboardWriter makeClipboardFileWriter(
    std::shared_ptr<ClipboardOwner> owner, ClipboardPictureLog log = {});

}  // namespace quillane
