#pragma once
// Files a paired phone sends, received piece by piece into a private temporary folder, checked
// against their SHA-256, marked as downloaded and saved under a name of their own in a folder
// of the owner's Downloads, optionally copied to the clipboard.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/files/expiry_alarm.h"
#include "core/files/linkless_folder.h"
#include "core/services/incoming_file_receiver.h"
#include "platform/download_mark.h"
#include "shared/crypto/crypto_primitives.h"

namespace quillane {

class DownloadsFileReceiver final : public IncomingFileReceiver,
                                    public std::enable_shared_from_this<DownloadsFileReceiver> {
 public:
  static constexpr std::size_t kMaxConcurrentTransfers = 4;
  static constexpr std::size_t kMaxConcurrentTransfersPerDevice = 2;
  // A transfer without a piece for longer than this is dropped; a saved one is remembered for
  // replays of its last piece as long.
  static constexpr double kIdleTimeoutSeconds = 120;
  static constexpr std::size_t kMaxFinishedEntries = 64;
  static constexpr std::size_t kMaxTransferIdLength = 64;
  // The base64 length of a full piece.
  static constexpr std::size_t kMaxPieceBase64Bytes = 349528;

  // The folder in Downloads that received files go to, and the private folder inside it that
  // holds them while their pieces arrive.
  static constexpr std::string_view kFolderName = "Farview Quillane";
  static constexpr std::string_view kTemporaryFolderName = ".incoming";

  // Copies a saved file to the clipboard; true when the copy succeeded.
  using ClipboardWriter = std::function<bool(const std::filesystem::path& file, bool isPicture)>;

  struct Settings {
    // The owner's Downloads folder, which may be a link to a folder elsewhere. The folder in it
    // and the temporary folder must be real folders, not links.
    std::filesystem::path downloadsDirectory;
    // Saved paths under it are shown as "~/...".
    std::filesystem::path homeDirectory;
    // Empty: a file asked for the clipboard is reported as not copied.
    ClipboardWriter clipboardWriter;
    std::shared_ptr<DownloadMark> downloadMark;
    // Empty: abandoned transfers are dropped only when some piece arrives.
    std::shared_ptr<ExpiryAlarm> expiryAlarm;
  };

  // Touches no file and creates no folder: every command word builds the receiver, and one
  // running beside the daemon must not disturb the daemon's transfers. Never fails.
  static std::shared_ptr<DownloadsFileReceiver> make(Settings settings);

  // Deletes the ".part" files in the temporary folder that nothing has written for more than
  // kIdleTimeoutSeconds before `now`: pieces an earlier run left behind. A file still being
  // written by a running transfer (of this process or another) is younger. Errors are ignored;
  // no folder is created. The serving words call it as they start.
  void removeAbandonedPieces(Date now);

  FileTransferResult receive(const FileTransferChunk& chunk, const std::string& fromDevice,
                             SanitizedAuditLogger& auditLogger, Date now) override;
  // The phone's unfinished transfers go, their temporary files deleted, and its saved ones are
  // forgotten.
  void dropTransfersOf(const std::string& deviceId) override;

  // Drops transfers without a piece for more than kIdleTimeoutSeconds before `now`, deleting
  // their temporary files, and forgets saved transfers older than that.
  void expireIdle(Date now);

  const std::filesystem::path& destinationDirectory() const { return destination_; }
  const std::filesystem::path& temporaryDirectory() const { return temporary_; }

  // "~" and the rest for a path under the home folder; any other path unchanged.
  std::string displayPath(const std::filesystem::path& path) const;

  // The value of the downloaded mark at `now`: "0083;", the whole seconds since 1970 in
  // lower-case hex, ";Farview Quillane;".
  static std::string downloadMarkValue(Date now);

  ~DownloadsFileReceiver() override;

 private:
  struct Key {
    std::string deviceId;
    std::string transferId;
    auto operator<=>(const Key&) const = default;
  };
  struct Transfer {
    std::string fileName;  // the safe name, fixed by the first piece
    std::optional<std::string> mimeType;
    std::int64_t totalBytes = 0;
    std::int64_t chunkCount = 0;
    bool copyToClipboard = false;
    // The temporary folder the file was made in, its name there, and its descriptor, open for
    // writing. The folder stays open so that the file can be deleted even when something was
    // put in the folder's place meanwhile.
    std::optional<LinklessFolder> folder;
    std::string tempName;
    int fd = -1;
    Sha256Hasher hasher;
    std::int64_t receivedChunks = 0;
    std::int64_t bytesWritten = 0;
    Date lastActivity;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Closes the file and deletes its temporary name (errors ignored).
    ~Transfer();
  };
  struct Finished {
    std::int64_t chunkCount = 0;
    std::int64_t totalBytes = 0;
    FileTransferResult result;
    Date at;
  };
  struct ReadyToFinish {
    Key key;
    std::unique_ptr<Transfer> transfer;
    std::optional<std::string> expectedDigest;
  };

  explicit DownloadsFileReceiver(Settings settings);

  // Either a result to return at once or a transfer whose last piece has been written.
  std::variant<FileTransferResult, ReadyToFinish> receiveLocked(const FileTransferChunk& chunk,
                                                                const Key& key, Date now);
  std::optional<FileTransferResult> startTransfer(const FileTransferChunk& chunk, const Key& key,
                                                  Date now);
  FileTransferResult abort(const Key& key, std::string_view notice);
  void expireIdleLocked(Date now);
  void armExpiryLocked();
  FileTransferResult finish(ReadyToFinish ready, SanitizedAuditLogger& auditLogger, Date now);

  // The destination folder and the temporary folder in it, reached without following links
  // below the Downloads folder; created when asked (the temporary one private). Throw
  // LinklessFolder::Error.
  LinklessFolder openDestinationFolder(bool create) const;
  LinklessFolder openTemporaryFolder(bool create) const;
  // What went wrong with a folder, as the owner reads it.
  std::string describe(const LinklessFolder::Error& error) const;
  // A failed transfer's answer.
  static FileTransferResult failure(const std::string& transferId, std::int64_t receivedChunks,
                                    std::string notice);

  const std::filesystem::path downloads_;
  const std::filesystem::path destination_;
  const std::filesystem::path temporary_;
  const std::string home_;
  const ClipboardWriter clipboardWriter_;
  const std::shared_ptr<DownloadMark> downloadMark_;
  const std::shared_ptr<ExpiryAlarm> expiryAlarm_;

  std::mutex lock_;
  std::map<Key, std::unique_ptr<Transfer>> transfers_;
  std::map<Key, Finished> finished_;
};

}  // namespace quillane
