// The finishing step of a received file: digest check, mode and downloaded mark, a unique name
// in the destination folder, the clipboard and the audit line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files/downloads_file_receiver.h"
#include "core/files/linkless_folder.h"
#include "core/files/media_types.h"
#include "core/files/received_file_name.h"
#include "core/security/sanitized_audit_logger.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::string_view kDamagedFileNotice = "The file was damaged on the way. Send it again.";
constexpr std::string_view kNotMarkedNotice =
    "The Mac could not mark the file as downloaded, so it was not kept.";
constexpr std::string_view kSaveFailedPrefix = "The Mac could not save the file: ";

}  // namespace

FileTransferResult DownloadsFileReceiver::finish(ReadyToFinish ready,
                                                 SanitizedAuditLogger& auditLogger, Date now) {
  Transfer& transfer = *ready.transfer;
  const std::string& id = ready.key.transferId;
  const std::int64_t received = transfer.receivedChunks;

  // Whatever happens below, the temporary name is gone afterwards: the transfer deletes it from
  // the folder it was made in, wherever that folder is now.
  const std::string digest = hexEncode(transfer.hasher.finish());
  const bool intact = transfer.bytesWritten == transfer.totalBytes && ready.expectedDigest &&
                      lowercasedASCII(*ready.expectedDigest) == digest;
  if (!intact) return failure(id, received, std::string(kDamagedFileNotice));

  int markError = 0;
  DownloadMark::Outcome mark = DownloadMark::Outcome::failed;
  if (fchmod(transfer.fd, 0644) == 0) {
    mark = downloadMark_->apply(transfer.fd, downloadMarkValue(now), markError);
  }
  ::close(std::exchange(transfer.fd, -1));
  if (mark == DownloadMark::Outcome::failed) {
    return failure(id, received, std::string(kNotMarkedNotice));
  }

  // A name that never replaces anything: each attempt is a new hard link, which fails when
  // the name exists.
  std::string saveError;
  std::optional<std::filesystem::path> saved;
  try {
    const auto destination = openDestinationFolder(true);
    // A temporary folder that was replaced meanwhile (by a link, say) means someone is
    // rearranging the folders under the daemon: nothing is saved.
    openTemporaryFolder(false);
    if (!ReceivedFileName::isPlain(transfer.fileName)) {
      saveError = "The file name is not valid.";
    }
    for (int number = 1; saveError.empty() && !saved && number <= ReceivedFileName::kMaxNumber;
         ++number) {
      const std::string candidate = ReceivedFileName::numbered(transfer.fileName, number);
      if (linkat(transfer.folder->fd(), transfer.tempName.c_str(), destination.fd(),
                 candidate.c_str(), 0) == 0) {
        saved = destination.path() / candidate;
      } else if (errno != EEXIST) {
        saveError = std::strerror(errno);
      }
    }
    if (saveError.empty() && !saved) saveError = std::strerror(EEXIST);
  } catch (const LinklessFolder::Error& error) {
    saveError = describe(error);
  }
  if (!saved) return failure(id, received, std::string(kSaveFailedPrefix) + saveError);

  std::optional<bool> copied;
  if (transfer.copyToClipboard) {
    copied = false;
    try {
      copied = clipboardWriter_ &&
               clipboardWriter_(*saved, MediaTypes::isPicture(transfer.mimeType, saved->string()));
    } catch (const std::exception&) {
      // A clipboard that cannot be had (no thread, no memory for the picture) is no copy; the
      // file stays saved.
    }
  }
  const std::string shown = displayPath(*saved);

  std::string summary = "Saved " + std::to_string(transfer.bytesWritten) + " bytes to " + shown;
  if (copied.value_or(false)) summary += " and copied it to the clipboard";
  if (mark == DownloadMark::Outcome::unsupported) {
    summary += " (not marked as downloaded: its file system keeps no user attributes)";
  }
  auditLogger.record("FILE_RECEIVED", ready.key.deviceId, "SAVED", summary, now);

  return {.transferId = id,
          .receivedChunks = received,
          .completed = true,
          .savedPath = shown,
          .copiedToClipboard = copied};
}

}  // namespace quillane
