#pragma once
// Names the share a live stream takes of a link: the phone it goes to, then the stream. A link
// is shared first between the phones that want it, then between each phone's streams, so the
// send queue (PacedSendQueue) and the outbox (FairOutbox) both need to know the phone a stream
// key belongs to.
//
// The phone comes first with its length ("<length>:<phone>|<stream>"), so that any device id,
// whatever characters it carries, is read back whole. A key not formed here belongs to the phone
// "" (all such keys share one part of the link).
//
//   const std::string key = streamShareKey(deviceId, liveStreamKey(sessionId, payload));
//   phoneOfShare(key);  // deviceId
#include <string>
#include <string_view>

namespace quillane {

std::string streamShareKey(std::string_view phone, std::string_view stream);
// The phone part of `key`, a view into it; "" when the key was not formed by streamShareKey.
std::string_view phoneOfShare(std::string_view key);

}  // namespace quillane
