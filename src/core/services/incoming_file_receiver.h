#pragma once
// Receives the pieces of files that a phone sends and saves each finished file.
#include <string>

#include "shared/records/file_transfer_records.h"
#include "shared/text/date.h"

namespace quillane {

class SanitizedAuditLogger;

class IncomingFileReceiver {
 public:
  virtual ~IncomingFileReceiver() = default;

  // Validates and stores one piece, and finishes the transfer on its last piece (saved,
  // marked as downloaded, optionally copied to the clipboard, audited "FILE_RECEIVED" /
  // "SAVED"). Every outcome, failures included, comes back in the result; never throws.
  // Thread-safe.
  virtual FileTransferResult receive(const FileTransferChunk& chunk, const std::string& fromDevice,
                                     SanitizedAuditLogger& auditLogger, Date now) = 0;
  // Drops the phone's unfinished transfers with what they stored (a revoked phone sends no
  // more pieces). Thread-safe.
  virtual void dropTransfersOf(const std::string& deviceId) = 0;
};

}  // namespace quillane
