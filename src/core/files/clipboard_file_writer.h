#pragma once
// The receiver's clipboard writer on this computer: a saved file goes on the desktop's clipboard
// as a file for file managers and, when it is a picture, as a PNG for image editors.
#include <chrono>
#include <filesystem>
#include <memory>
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

DownloadsFileReceiver::ClipboardWriter makeClipboardFileWriter(
    std::shared_ptr<ClipboardOwner> owner);

}  // namespace quillane
