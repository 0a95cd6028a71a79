#include "core/audio/live_audio_stream.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "core/services/live_stream_push_path.h"
#include "core/services/mac_audio_io.h"
#include "shared/records/mu_law_codec.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace asio = boost::asio;

namespace {

// The largest absolute value of the samples; -32768 counts as 32767.
std::int16_t peakOf(std::span<const std::int16_t> samples) {
  std::int32_t peak = 0;
  for (std::int16_t sample : samples) peak = std::max(peak, std::abs(std::int32_t{sample}));
  return static_cast<std::int16_t>(std::min(peak, 32767));
}

const char* flagText(bool value) { return value ? "true" : "false"; }

}  // namespace

LiveAudioStream::LiveAudioStream(const std::string& id, bool listenOn, bool talkOn,
                                 std::shared_ptr<MacAudioIO> io,
                                 boost::asio::any_io_executor executor,
                                 std::shared_ptr<TimeSource> time, Timing timing)
    : streamId(phoneStreamId(id)),
      listen(listenOn),
      talk(talkOn),
      io_(std::move(io)),
      time_(std::move(time)),
      timing_(timing),
      strand_(asio::make_strand(std::move(executor))),
      phoneVoiceUntil_(TimeSource::SteadyTime::min()),
      lastHeardFromPhoneAt_(time_->steadyNow()) {}

void LiveAudioStream::setOnEnded(EndCallback callback) {
  std::lock_guard guard(lock_);
  onEnded_ = std::move(callback);
}

void LiveAudioStream::discardEndCallback() {
  std::lock_guard guard(lock_);
  onEnded_ = nullptr;
}

bool LiveAudioStream::isClosed() {
  std::lock_guard guard(lock_);
  return closed_;
}

void LiveAudioStream::start() {
  std::weak_ptr<LiveAudioStream> weak = weak_from_this();
  io_->start(
      listen, talk,
      [weak](std::span<const std::int16_t> samples) {
        if (auto self = weak.lock()) self->captured(samples);
      },
      [weak](const std::string& reason) {
        if (auto self = weak.lock()) self->close(reason);
      });
  bool closedMeanwhile;
  {
    std::lock_guard guard(lock_);
    lastHeardFromPhoneAt_ = time_->steadyNow();
    closedMeanwhile = closed_;
  }
  if (closedMeanwhile) {
    io_->stop();
    throw LiveAudioStreamError("closed while starting");
  }
  asio::post(strand_, [weak] {
    if (auto self = weak.lock()) self->armWatchdog();
  });
  asio::post(strand_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->statisticsTimer_ =
        self->time_->startTimer(self->strand_, self->timing_.statisticsDelay, [weak] {
          auto stream = weak.lock();
          if (!stream || !stream->log) return;
          std::string summary;
          {
            std::lock_guard guard(stream->lock_);
            if (stream->closed_) return;
            summary = stream->statsSummaryLocked();
          }
          stream->log("Audio " + firstGraphemeClusters(stream->streamId, 8) +
                      " after 4 s (listen=" + flagText(stream->listen) +
                      " talk=" + flagText(stream->talk) + "): " + summary);
        });
  });
}

void LiveAudioStream::armWatchdog() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
  }
  watchdog_ = time_->startTimer(strand_, timing_.watchdogPeriod, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->watchdogFired();
  });
}

void LiveAudioStream::watchdogFired() {
  bool silent;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    silent = TimeSource::secondsBetween(lastHeardFromPhoneAt_, time_->steadyNow()) >
             kSilenceLimitSeconds;
  }
  if (silent) {
    close(std::string(kReasonPhoneSilent));
  } else {
    armWatchdog();
  }
}

void LiveAudioStream::captured(std::span<const std::int16_t> samples) {
  struct Packet {
    std::uint64_t number;
    Bytes codes;
  };
  std::vector<Packet> packets;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    ++micBlocks_;
    micPeak_ = std::max(micPeak_, peakOf(samples));
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t taken = 0;
    const TimeSource::SteadyTime now = time_->steadyNow();
    while (pending_.size() - taken >= kPacketSamples) {
      const std::uint64_t number = ++sequence_;
      const bool duck = talk && phoneVoiceUntil_ != TimeSource::SteadyTime::min() &&
                        now < phoneVoiceUntil_ + TimeSource::after(kDuckHoldSeconds);
      const std::span<const std::int16_t> packet(pending_.data() + taken, kPacketSamples);
      packets.push_back({number, MuLawCodec::encode(cleanup_.process(packet, duck))});
      taken += kPacketSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  }

  for (const Packet& packet : packets) {
    if (push) {
      const AudioStreamFrame frame =
          AudioStreamFrame::make(streamId, std::nullopt, std::nullopt, packet.number,
                                 ByteView(packet.codes), std::nullopt, std::nullopt);
      const LivePushResult result = push(frame);
      if (result == LivePushResult::failed) {
        close(std::string(kReasonSessionEnded));
        return;
      }
      if (result == LivePushResult::noRoom) {
        // Sound that cannot go now is of no use later: this packet is dropped, the next tried.
        std::lock_guard guard(lock_);
        ++packetsRefusedForRoom_;
        continue;
      }
    }
    std::lock_guard guard(lock_);
    ++packetsSent_;
  }
}

void LiveAudioStream::phoneSent(const AudioStreamFrame& frame) {
  {
    std::lock_guard guard(lock_);
    lastHeardFromPhoneAt_ = time_->steadyNow();
    ++phoneFrames_;
    if (closed_) return;
  }
  if (!talk || !frame.dataBase64) return;
  const std::optional<Bytes> codes = frame.audio();
  if (!codes || codes->empty() || codes->size() > kMaxPhonePacketBytes) return;

  const std::vector<std::int16_t> samples = MuLawCodec::decode(*codes);
  const std::int16_t peak = peakOf(samples);
  const double queuedSeconds = io_->queuedSeconds();
  const bool accepted = io_->play(samples);

  std::lock_guard guard(lock_);
  ++phoneVoicePackets_;
  phoneVoicePeak_ = std::max(phoneVoicePeak_, peak);
  if (!accepted) {
    ++droppedIncomingPackets_;
    return;
  }
  ++played_;
  if (peak >= kVoiceThreshold) {
    const double lengthSeconds =
        static_cast<double>(samples.size()) / static_cast<double>(AudioStreamFrame::sampleRate);
    phoneVoiceUntil_ = std::max(
        phoneVoiceUntil_, time_->steadyNow() + TimeSource::after(queuedSeconds + lengthSeconds));
  }
}

void LiveAudioStream::close(const std::string& reason) {
  EndCallback ended;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    ended = std::move(onEnded_);
    onEnded_ = nullptr;
  }
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->watchdog_.reset();
      self->statisticsTimer_.reset();
    }
  });
  io_->stop();
  if (ended) ended(reason);
}

std::string LiveAudioStream::statsSummary() {
  std::lock_guard guard(lock_);
  return statsSummaryLocked();
}

std::string LiveAudioStream::statsSummaryLocked() const {
  return "mic: " + std::to_string(micBlocks_) + " blocks, peak " + std::to_string(micPeak_) + ", " +
         std::to_string(packetsSent_) + " packets sent, " + std::to_string(packetsRefusedForRoom_) +
         " not sent (link full); phone: " + std::to_string(phoneFrames_) + " messages, " +
         std::to_string(phoneVoicePackets_) + " with voice (peak " +
         std::to_string(phoneVoicePeak_) + "), " + std::to_string(played_) + " played, " +
         std::to_string(droppedIncomingPackets_) + " dropped";
}

}  // namespace quillane
