#include "phone/media/h264_stream_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "shared/media/h264_codec_error.h"

namespace quillane {

struct H264StreamDecoder::Session {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  ~Session() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

H264StreamDecoder::H264StreamDecoder() = default;
H264StreamDecoder::~H264StreamDecoder() = default;

void H264StreamDecoder::openSession() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec)
    throw H264CodecError(H264CodecError::Case::decoderCreateFailed, AVERROR_DECODER_NOT_FOUND);
  auto session = std::make_unique<Session>();
  session->context = avcodec_alloc_context3(codec);
  session->packet = av_packet_alloc();
  session->frame = av_frame_alloc();
  if (!session->context || !session->packet || !session->frame) {
    throw H264CodecError(H264CodecError::Case::decoderCreateFailed, AVERROR(ENOMEM));
  }
  const Bytes& config = format_->avcDecoderConfiguration;
  session->context->extradata =
      static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!session->context->extradata) {
    throw H264CodecError(H264CodecError::Case::decoderCreateFailed, AVERROR(ENOMEM));
  }
  std::memcpy(session->context->extradata, config.data(), config.size());
  session->context->extradata_size = static_cast<int>(config.size());
  // No threads of its own, and no frame delay: every sample's picture comes out of its call.
  session->context->thread_count = 1;
  session->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int status = avcodec_open2(session->context, codec, nullptr); status < 0) {
    throw H264CodecError(H264CodecError::Case::decoderCreateFailed, status);
  }
  session_ = std::move(session);
  ++sessionsOpened_;
}

VideoPixelBufferRef H264StreamDecoder::decode(
    const Bytes& sample, const std::optional<std::vector<Bytes>>& parameterSets,
    std::int64_t presentationMillis) {
  if (parameterSets && !parameterSets->empty()) {
    auto format = std::make_shared<const H264FormatDescription>(
        H264SampleBufferFactory::formatDescription(*parameterSets));
    if (!format_ || !(*format == *format_)) {
      session_.reset();
      format_ = std::move(format);
    }
  }
  if (!format_) throw H264CodecError(H264CodecError::Case::missingParameterSets);
  if (!session_) openSession();

  const H264SampleBuffer buffer =
      H264SampleBufferFactory::sampleBuffer(sample, format_, presentationMillis, false);
  AVPacket* packet = session_->packet;
  if (const int status = av_new_packet(packet, static_cast<int>(buffer.data.size())); status < 0) {
    throw H264CodecError(H264CodecError::Case::sampleBufferFailed, status);
  }
  std::memcpy(packet->data, buffer.data.data(), buffer.data.size());
  packet->pts = presentationMillis;
  const int sent = avcodec_send_packet(session_->context, packet);
  av_packet_unref(packet);
  if (sent < 0) throw H264CodecError(H264CodecError::Case::decodeFailed, sent);

  AVFrame* frame = session_->frame;
  const int received = avcodec_receive_frame(session_->context, frame);
  if (received == AVERROR(EAGAIN)) return nullptr;
  if (received < 0) throw H264CodecError(H264CodecError::Case::decodeFailed, received);
  if (frame->decode_error_flags != 0) {
    av_frame_unref(frame);
    throw H264CodecError(H264CodecError::Case::decodeFailed, AVERROR_INVALIDDATA);
  }
  if (!lastPicture_ || lastPicture_.use_count() > 1 || lastPicture_->width != frame->width ||
      lastPicture_->height != frame->height) {
    lastPicture_ = std::make_shared<VideoPixelBuffer>(
        VideoPixelBuffer::make(VideoPixelFormat::bgra, frame->width, frame->height));
  }
  try {
    converter_.toBgra(frame->format, frame->data, frame->linesize, frame->width, frame->height,
                      *lastPicture_);
  } catch (...) {
    av_frame_unref(frame);
    throw;
  }
  av_frame_unref(frame);
  return lastPicture_;
}

}  // namespace quillane
