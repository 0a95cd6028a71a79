#include "shared/media/h264_stream_encoder.h"

#include <cstring>
#include <string>

extern "C" {
#include <x264.h>
}

#include "shared/media/h264_codec_error.h"

namespace quillane {

struct H264StreamEncoder::Impl {
  x264_t* encoder = nullptr;
  x264_param_t param{};
  // The submitted pictures' times by x264 picture number (no reordering: a short queue).
  std::int64_t nextPts = 0;
};

namespace {

// x264 counts rates in kbit/s.
int kilobits(std::int64_t bitsPerSecond) {
  const std::int64_t value = (bitsPerSecond + 500) / 1000;
  return static_cast<int>(std::max<std::int64_t>(value, 1));
}

void applyBitrate(x264_param_t& param, std::int64_t bitsPerSecond) {
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = kilobits(bitsPerSecond);
  // No one-second window carries more than 1.5 times the average.
  param.rc.i_vbv_max_bitrate = kilobits(bitsPerSecond * 3 / 2);
  param.rc.i_vbv_buffer_size = param.rc.i_vbv_max_bitrate;
}

Bytes nalPayloadWithoutLength(const x264_nal_t& nal) {
  // Without Annex B each payload starts with its 4-byte length.
  if (nal.i_payload <= 4) return {};
  return Bytes(nal.p_payload + 4, nal.p_payload + nal.i_payload);
}

}  // namespace

H264StreamEncoder::H264StreamEncoder(int width, int height, int fps, std::int64_t bitrate,
                                     double keyframeIntervalSeconds)
    : width_(width),
      height_(height),
      keyframeIntervalSeconds_(keyframeIntervalSeconds),
      impl_(new Impl),
      bitrate_(bitrate) {
  if (const auto refusal = sizeRefusal(width, height)) {
    delete impl_;
    throw H264CodecError(H264CodecError::Case::encoderCreateFailed, -1, *refusal);
  }
  x264_param_t& param = impl_->param;
  if (x264_param_default_preset(&param, kPreset, "zerolatency") < 0) {
    delete impl_;
    throw H264CodecError(H264CodecError::Case::encoderCreateFailed, -1);
  }
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = static_cast<std::uint32_t>(std::max(fps, 1));
  param.i_fps_den = 1;
  param.i_bframe = 0;
  param.b_repeat_headers = 0;
  param.b_annexb = 0;
  // Keyframes are placed by presentation time (below), never by frame count.
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.b_open_gop = 0;
  param.vui.b_fullrange = 1;
  param.vui.i_colorprim = 1;  // BT.709
  param.vui.i_transfer = 1;
  param.vui.i_colmatrix = 1;
  param.i_log_level = X264_LOG_NONE;
  applyBitrate(param, bitrate);
  if (x264_param_apply_profile(&param, "high") < 0) {
    delete impl_;
    throw H264CodecError(H264CodecError::Case::encoderCreateFailed, -1);
  }
  impl_->encoder = x264_encoder_open(&param);
  if (!impl_->encoder) {
    delete impl_;
    throw H264CodecError(H264CodecError::Case::encoderCreateFailed, -1);
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(impl_->encoder, &nals, &count) >= 0) {
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
        parameterSets_.push_back(nalPayloadWithoutLength(nals[i]));
      }
    }
  }
}

std::optional<std::string> H264StreamEncoder::sizeRefusal(int width, int height) {
  const std::string picture =
      "a picture of " + std::to_string(width) + "×" + std::to_string(height) + " pixels";
  if (width < 2 || height < 2) return picture + " is too small (2 pixels a side at least)";
  if (width > kMaxSide || height > kMaxSide) {
    return picture + " is larger than H.264 takes (" + std::to_string(kMaxSide) +
           " pixels a side at most)";
  }
  if (width % 2 != 0 || height % 2 != 0) {
    return picture + " has an odd side (4:2:0 pictures need an even width and height)";
  }
  return std::nullopt;
}

H264StreamEncoder::~H264StreamEncoder() {
  invalidate();
  delete impl_;
}

std::int64_t H264StreamEncoder::bitrate() const {
  std::lock_guard guard(lock_);
  return bitrate_;
}

void H264StreamEncoder::setBitrate(std::int64_t bitsPerSecond) {
  std::lock_guard guard(lock_);
  bitrate_ = bitsPerSecond;
  if (invalidated_) return;
  applyBitrate(impl_->param, bitsPerSecond);
  x264_encoder_reconfig(impl_->encoder, &impl_->param);  // a refused change keeps the old rate
}

void H264StreamEncoder::invalidate() {
  std::lock_guard guard(lock_);
  if (invalidated_) return;
  invalidated_ = true;
  x264_encoder_close(impl_->encoder);
  impl_->encoder = nullptr;
}

void H264StreamEncoder::encode(const VideoPixelBufferRef& picture, MediaTime presentationTime,
                               bool forceKeyframe) {
  std::lock_guard submission(submitLock_);
  {
    std::lock_guard guard(lock_);
    if (invalidated_) return;
  }
  if (!picture || picture->width != width_ || picture->height != height_) {
    if (onError) onError(-22);  // EINVAL: not a picture of this encoder's size
    return;
  }
  VideoPixelBufferRef nv12 = picture;
  if (picture->format == VideoPixelFormat::bgra) {
    nv12 = std::make_shared<VideoPixelBuffer>(converter_.bgraToNv12(*picture));
  }

  x264_picture_t input;
  x264_picture_init(&input);
  input.img.i_csp = X264_CSP_NV12;
  input.img.i_plane = 2;
  for (int plane = 0; plane < 2; ++plane) {
    input.img.plane[plane] = const_cast<std::uint8_t*>(nv12->planes[plane].data());
    input.img.i_stride[plane] = nv12->strides[plane];
  }

  std::optional<H264EncodedFrame> frame;
  int status = 0;
  {
    std::lock_guard guard(lock_);
    if (invalidated_) return;
    // The keyframe interval counts presentation seconds.
    const auto millis = presentationTime.millis();
    if (millis && lastKeyframeSeconds_ &&
        static_cast<double>(*millis) / 1000.0 - *lastKeyframeSeconds_ >= keyframeIntervalSeconds_) {
      forceKeyframe = true;
    }
    input.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_pts = impl_->nextPts++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t output;
    int size = x264_encoder_encode(impl_->encoder, &nals, &count, &input, &output);
    // Low-latency settings give no delay, but should the encoder hold a picture back, it is
    // drained at once so that a still screen's last change still goes out.
    while (size == 0 && x264_encoder_delayed_frames(impl_->encoder) > 0) {
      size = x264_encoder_encode(impl_->encoder, &nals, &count, nullptr, &output);
    }
    if (size < 0) {
      status = size;
    } else if (size > 0) {
      H264EncodedFrame encoded;
      encoded.sample.assign(nals[0].p_payload, nals[0].p_payload + size);
      encoded.isKeyframe = output.b_keyframe != 0;
      if (encoded.isKeyframe) {
        if (!parameterSets_.empty()) encoded.parameterSets = parameterSets_;
        lastKeyframeSeconds_ = millis ? static_cast<double>(*millis) / 1000.0 : 0.0;
      }
      encoded.presentationMillis = millis.value_or(0);
      encoded.width = width_;
      encoded.height = height_;
      frame = std::move(encoded);
    }
  }
  if (status != 0) {
    if (onError) onError(status);
    return;
  }
  if (frame && onEncoded) onEncoded(std::move(*frame));
}

VideoStreamEncoderFactory H264StreamEncoder::factory() {
  return [](int width, int height, int fps, std::int64_t bitrate,
            double interval) -> std::shared_ptr<VideoStreamEncoder> {
    return std::make_shared<H264StreamEncoder>(width, height, fps, bitrate, interval);
  };
}

}  // namespace quillane
