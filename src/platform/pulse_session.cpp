#include "platform/pulse_session.h"

#include <utility>

namespace quillane {

namespace {

void wakeOnStateChange(pa_context*, void* userdata) {
  static_cast<PulseSession*>(userdata)->signal();
}

}  // namespace

PulseSession::PulseSession(const char* clientName, std::chrono::milliseconds timeout) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw AudioDeviceError(AudioDeviceError::Cause::noServer, "no main loop");
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, clientName);
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "phone");
  context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), clientName, properties);
  pa_proplist_free(properties);
  if (!context_) {
    pa_threaded_mainloop_free(loop_);
    throw AudioDeviceError(AudioDeviceError::Cause::noServer, "no connection");
  }
  pa_context_set_state_callback(context_, wakeOnStateChange, this);

  std::string failure;
  {
    PulseLoopLock guard(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      failure = lastErrorText();
    } else {
      pa_time_event* timer = pa_context_rttime_new(
          context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
          [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* session = static_cast<PulseSession*>(userdata);
            session->timedOut_ = true;
            session->signal();
          },
          this);
      for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
          failure = lastErrorText();
          break;
        }
        if (timedOut_) {
          failure = "the sound server did not answer";
          break;
        }
        pa_threaded_mainloop_wait(loop_);
      }
      if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    }
  }
  if (!failure.empty()) {
    release();
    throw AudioDeviceError(AudioDeviceError::Cause::noServer, failure);
  }
}

PulseSession::~PulseSession() { release(); }

void PulseSession::release() {
  if (!loop_) return;
  pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

std::string PulseSession::lastErrorText() const { return pa_strerror(pa_context_errno(context_)); }

bool PulseSession::await(pa_operation* operation) {
  if (!operation) return false;
  pa_operation_state_t state;
  while ((state = pa_operation_get_state(operation)) == PA_OPERATION_RUNNING) {
    pa_threaded_mainloop_wait(loop_);
  }
  pa_operation_unref(operation);
  return state == PA_OPERATION_DONE;
}

std::optional<PulseDefaults> PulseSession::readDefaults() {
  struct Request {
    PulseSession* session;
    std::optional<PulseDefaults> defaults;
  } request{this, std::nullopt};
  pa_operation* operation = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* request = static_cast<Request*>(userdata);
        if (info) {
          request->defaults = PulseDefaults{
              .sinkName = info->default_sink_name ? info->default_sink_name : "",
              .sourceName = info->default_source_name ? info->default_source_name : "",
          };
        }
        request->session->signal();
      },
      &request);
  if (!await(operation)) return std::nullopt;
  return request.defaults;
}

}  // namespace quillane
