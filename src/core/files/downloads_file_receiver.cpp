#include "core/files/downloads_file_receiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files/linkless_folder.h"
#include "core/files/media_types.h"
#include "core/files/received_file_name.h"
#include "core/security/sanitized_audit_logger.h"
#include "shared/text/bytes.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"

namespace quillane {

namespace {

constexpr std::string_view kInvalidIdNotice = "This transfer has an invalid id.";
constexpr std::string_view kAlreadyUsedNotice =
    "This transfer id was already used. Send the file again.";
constexpr std::string_view kDamagedPieceNotice = "A piece of the file was damaged or too large.";
constexpr std::string_view kCountMismatchNotice =
    "The file's size and number of pieces don't match.";
constexpr std::string_view kBusyNotice =
    "The Mac is already receiving other files. Try again in a moment.";
constexpr std::string_view kStartFailedPrefix = "The Mac could not start saving the file: ";
constexpr std::string_view kLostNotice =
    "The Mac lost this transfer (it was idle too long or the Mac restarted). Send the file "
    "again.";
constexpr std::string_view kChangedNotice =
    "The file changed while it was being sent. Send it again.";
constexpr std::string_view kOutOfOrderNotice = "The file arrived out of order. Send it again.";
constexpr std::string_view kLargerNotice = "The file is larger than the phone said.";
constexpr std::string_view kWriteFailedPrefix = "The Mac could not write the file: ";

constexpr std::string_view kPartExtension = ".part";
constexpr std::string_view kMarkOrigin = "Farview Quillane";

std::string tooLargeNotice() {
  return "Files up to " + std::to_string(FileTransferChunk::maxFileBytes / (1024 * 1024)) +
         " MB can be sent.";
}

FileTransferResult progress(const std::string& transferId, std::int64_t receivedChunks) {
  return {.transferId = transferId, .receivedChunks = receivedChunks, .completed = false};
}

bool isValidTransferId(std::string_view id) {
  if (id.empty() || id.size() > DownloadsFileReceiver::kMaxTransferIdLength) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::int64_t expectedChunkCount(std::int64_t totalBytes) {
  if (totalBytes == 0) return 1;
  return (totalBytes + FileTransferChunk::maxChunkBytes - 1) / FileTransferChunk::maxChunkBytes;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Writes everything or reports the system error.
int writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

DownloadsFileReceiver::Transfer::~Transfer() {
  if (fd >= 0) ::close(fd);
  if (folder && !tempName.empty()) unlinkat(folder->fd(), tempName.c_str(), 0);
}

std::shared_ptr<DownloadsFileReceiver> DownloadsFileReceiver::make(Settings settings) {
  return std::shared_ptr<DownloadsFileReceiver>(new DownloadsFileReceiver(std::move(settings)));
}

DownloadsFileReceiver::DownloadsFileReceiver(Settings settings)
    : downloads_(settings.downloadsDirectory),
      destination_(downloads_ / kFolderName),
      temporary_(destination_ / kTemporaryFolderName),
      home_(settings.homeDirectory.string()),
      clipboardWriter_(std::move(settings.clipboardWriter)),
      downloadMark_(settings.downloadMark ? std::move(settings.downloadMark) : makeDownloadMark()),
      expiryAlarm_(std::move(settings.expiryAlarm)) {}

// Transfers still under way leave nothing behind: each deletes its file as it goes.
DownloadsFileReceiver::~DownloadsFileReceiver() = default;

std::string DownloadsFileReceiver::downloadMarkValue(Date now) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(std::max(0.0, now.secondsSince1970())));
  return "0083;" + std::string(hex) + ";" + std::string(kMarkOrigin) + ";";
}

std::string DownloadsFileReceiver::displayPath(const std::filesystem::path& path) const {
  const std::string text = path.string();
  if (!home_.empty() && text.size() > home_.size() && text.compare(0, home_.size(), home_) == 0 &&
      text[home_.size()] == '/') {
    std::string shown = "~";
    shown.append(text, home_.size());
    return shown;
  }
  return text;
}

FileTransferResult DownloadsFileReceiver::failure(const std::string& transferId,
                                                  std::int64_t receivedChunks, std::string notice) {
  return {.transferId = transferId,
          .receivedChunks = receivedChunks,
          .completed = false,
          .failed = true,
          .notice = std::move(notice)};
}

// The Downloads folder itself is often a link to a folder on another disk, and is followed; the
// folders the daemon makes in it are not.
LinklessFolder DownloadsFileReceiver::openDestinationFolder(bool create) const {
  // Missing folders of the destination get default permissions.
  return LinklessFolder::open(downloads_, {std::string(kFolderName)},
                              create ? std::optional<unsigned>(0777) : std::nullopt);
}

LinklessFolder DownloadsFileReceiver::openTemporaryFolder(bool create) const {
  // Every missing folder down to the temporary one is made private, and the temporary one is
  // made private again.
  return LinklessFolder::open(downloads_,
                              {std::string(kFolderName), std::string(kTemporaryFolderName)},
                              create ? std::optional<unsigned>(0700) : std::nullopt,
                              /*forceMode=*/create);
}

std::string DownloadsFileReceiver::describe(const LinklessFolder::Error& error) const {
  if (error.isNotAFolder()) return displayPath(error.path()) + " is not a folder";
  return displayPath(error.path()) + ": " + std::strerror(error.errorNumber());
}

void DownloadsFileReceiver::removeAbandonedPieces(Date now) {
  std::lock_guard guard(lock_);
  try {
    const auto folder = openTemporaryFolder(false);
    const int listFd = dup(folder.fd());
    if (listFd < 0) return;
    DIR* listing = fdopendir(listFd);
    if (!listing) {
      ::close(listFd);
      return;
    }
    while (const dirent* entry = readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (!endsWith(name, kPartExtension) || name.size() == kPartExtension.size()) continue;
      struct stat info {};
      if (fstatat(folder.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const Date written = Date::fromSecondsSince1970(static_cast<double>(info.st_mtim.tv_sec) +
                                                      info.st_mtim.tv_nsec / 1e9);
      if (now - written > kIdleTimeoutSeconds) unlinkat(folder.fd(), entry->d_name, 0);
    }
    closedir(listing);
  } catch (const LinklessFolder::Error&) {
    // No temporary folder, or not a real one: nothing of ours to clean.
  }
}

FileTransferResult DownloadsFileReceiver::receive(const FileTransferChunk& chunk,
                                                  const std::string& fromDevice,
                                                  SanitizedAuditLogger& auditLogger, Date now) {
  const Key key{fromDevice, chunk.transferId};
  std::variant<FileTransferResult, ReadyToFinish> outcome;
  {
    std::lock_guard guard(lock_);
    outcome = receiveLocked(chunk, key, now);
  }
  if (auto* reply = std::get_if<FileTransferResult>(&outcome)) return std::move(*reply);

  auto& ready = std::get<ReadyToFinish>(outcome);
  const std::int64_t chunkCount = ready.transfer->chunkCount;
  const std::int64_t totalBytes = ready.transfer->totalBytes;
  FileTransferResult result = finish(std::move(ready), auditLogger, now);

  std::lock_guard guard(lock_);
  if (result.completed) {
    finished_[key] = Finished{chunkCount, totalBytes, result, now};
    // A first piece sent again while this transfer was finishing opened another one under the
    // same id, which no later piece can reach now: it goes, with its file.
    transfers_.erase(key);
    if (finished_.size() > kMaxFinishedEntries) {
      auto oldest = finished_.begin();
      for (auto it = finished_.begin(); it != finished_.end(); ++it) {
        if (it->second.at < oldest->second.at) oldest = it;
      }
      finished_.erase(oldest);
    }
  }
  return result;
}

std::variant<FileTransferResult, DownloadsFileReceiver::ReadyToFinish>
DownloadsFileReceiver::receiveLocked(const FileTransferChunk& chunk, const Key& key, Date now) {
  expireIdleLocked(now);
  const std::string& id = chunk.transferId;
  if (!isValidTransferId(id)) return failure(id, 0, std::string(kInvalidIdNotice));

  if (auto done = finished_.find(key); done != finished_.end()) {
    const Finished& finished = done->second;
    if (chunk.chunkIndex == finished.chunkCount - 1 && chunk.chunkCount == finished.chunkCount &&
        chunk.totalBytes == finished.totalBytes) {
      return finished.result;
    }
    return failure(id, 0, std::string(kAlreadyUsedNotice));
  }

  std::optional<Bytes> data;
  if (chunk.dataBase64.size() <= kMaxPieceBase64Bytes) data = base64Decode(chunk.dataBase64);
  if (!data || data->size() > static_cast<std::size_t>(FileTransferChunk::maxChunkBytes)) {
    return abort(key, kDamagedPieceNotice);
  }

  auto found = transfers_.find(key);
  if (chunk.chunkIndex == 0 && found == transfers_.end()) {
    if (auto refused = startTransfer(chunk, key, now)) return std::move(*refused);
    found = transfers_.find(key);
  }
  if (found == transfers_.end()) return failure(id, 0, std::string(kLostNotice));

  Transfer& transfer = *found->second;
  if (chunk.chunkCount != transfer.chunkCount || chunk.totalBytes != transfer.totalBytes) {
    return abort(key, kChangedNotice);
  }
  if (chunk.chunkIndex >= 0 && chunk.chunkIndex < transfer.receivedChunks) {
    return progress(id, transfer.receivedChunks);  // a repeat: nothing changes
  }
  if (chunk.chunkIndex != transfer.receivedChunks) return abort(key, kOutOfOrderNotice);
  if (transfer.bytesWritten + static_cast<std::int64_t>(data->size()) > transfer.totalBytes) {
    return abort(key, kLargerNotice);
  }
  if (const int error = writeAll(transfer.fd, *data); error != 0) {
    return abort(key, std::string(kWriteFailedPrefix) + std::strerror(error));
  }
  transfer.hasher.update(*data);
  transfer.bytesWritten += static_cast<std::int64_t>(data->size());
  transfer.receivedChunks += 1;
  transfer.lastActivity = now;

  if (transfer.receivedChunks == transfer.chunkCount) {
    ReadyToFinish ready{key, std::move(found->second), chunk.sha256Hex};
    transfers_.erase(found);
    armExpiryLocked();
    return ready;
  }
  armExpiryLocked();
  return progress(id, transfer.receivedChunks);
}

std::optional<FileTransferResult> DownloadsFileReceiver::startTransfer(
    const FileTransferChunk& chunk, const Key& key, Date now) {
  const std::string& id = chunk.transferId;
  if (chunk.totalBytes < 0 || chunk.totalBytes > FileTransferChunk::maxFileBytes) {
    return failure(id, 0, tooLargeNotice());
  }
  const std::int64_t chunkCount = expectedChunkCount(chunk.totalBytes);
  if (chunk.chunkCount != chunkCount) return failure(id, 0, std::string(kCountMismatchNotice));

  std::size_t fromDevice = 0;
  for (const auto& [other, transfer] : transfers_) fromDevice += other.deviceId == key.deviceId;
  if (transfers_.size() >= kMaxConcurrentTransfers ||
      fromDevice >= kMaxConcurrentTransfersPerDevice) {
    return failure(id, 0, std::string(kBusyNotice));
  }

  std::optional<LinklessFolder> folder;
  try {
    folder = openTemporaryFolder(true);
  } catch (const LinklessFolder::Error& error) {
    return failure(id, 0, std::string(kStartFailedPrefix) + describe(error));
  }

  auto transfer = std::make_unique<Transfer>();
  const std::string tempName = Uuid::random().upperText() + std::string(kPartExtension);
  transfer->fd = openat(folder->fd(), tempName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (transfer->fd < 0) {
    return failure(
        id, 0, "The Mac could not start saving the file (error " + std::to_string(errno) + ").");
  }
  transfer->folder = std::move(folder);
  transfer->tempName = tempName;
  transfer->fileName = ReceivedFileName::safe(chunk.fileName, chunk.mimeType, now);
  transfer->mimeType = chunk.mimeType;
  transfer->totalBytes = chunk.totalBytes;
  transfer->chunkCount = chunkCount;
  transfer->copyToClipboard = chunk.copyToClipboard.value_or(false);
  transfer->lastActivity = now;
  transfers_.emplace(key, std::move(transfer));
  return std::nullopt;
}

FileTransferResult DownloadsFileReceiver::abort(const Key& key, std::string_view notice) {
  std::int64_t received = 0;
  if (auto found = transfers_.find(key); found != transfers_.end()) {
    received = found->second->receivedChunks;
    transfers_.erase(found);  // closes and deletes its file
  }
  return failure(key.transferId, received, std::string(notice));
}

void DownloadsFileReceiver::dropTransfersOf(const std::string& deviceId) {
  std::lock_guard guard(lock_);
  // Each transfer closes and deletes its file as it goes.
  std::erase_if(transfers_, [&](const auto& entry) { return entry.first.deviceId == deviceId; });
  std::erase_if(finished_, [&](const auto& entry) { return entry.first.deviceId == deviceId; });
}

void DownloadsFileReceiver::expireIdle(Date now) {
  std::lock_guard guard(lock_);
  expireIdleLocked(now);
}

void DownloadsFileReceiver::expireIdleLocked(Date now) {
  std::vector<Key> idle;
  for (const auto& [key, transfer] : transfers_) {
    if (now - transfer->lastActivity > kIdleTimeoutSeconds) idle.push_back(key);
  }
  for (const auto& key : idle) abort(key, "");
  std::erase_if(finished_,
                [&](const auto& entry) { return now - entry.second.at > kIdleTimeoutSeconds; });
  armExpiryLocked();
}

void DownloadsFileReceiver::armExpiryLocked() {
  if (!expiryAlarm_ || transfers_.empty()) return;
  Date earliest = transfers_.begin()->second->lastActivity;
  for (const auto& [key, transfer] : transfers_)
    earliest = std::min(earliest, transfer->lastActivity);
  // Just past the limit: a transfer idle exactly as long as the limit still stays.
  expiryAlarm_->setAt(earliest + kIdleTimeoutSeconds + 0.001, [weak = weak_from_this()](Date now) {
    if (auto self = weak.lock()) self->expireIdle(now);
  });
}

}  // namespace quillane
