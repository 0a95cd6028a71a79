#pragma once
// A test phone's desktop requests to a daemon it has a session with (see relay_served_daemon.h):
// each sent as the phone sends it, its one reply opened, a missing reply a test failure.
//
//   PhoneOnDesktop desktop{daemon, phone};
//   desktop.input({.pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.5});
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <gtest/gtest.h>

#include <functional>

#include "shared/records/relay_wire_packet.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/test_phone.h"

namespace quillane {

struct PhoneOnDesktop {
  RelayServedDaemon& daemon;
  TestPhone& phone;

  // Sends a request of `type` (filled in by `fill`) and opens its one reply.
  RemoteApplicationPayload ask(ApplicationPayloadType type,
                               const std::function<void(RemoteApplicationPayload&)>& fill = {}) {
    RemoteApplicationPayload payload{.type = type};
    if (fill) fill(payload);
    auto reply = daemon.request(phone, payload);
    EXPECT_TRUE(reply);
    return reply.value_or(RemoteApplicationPayload{});
  }

  // Sends `command` as a desktop input request; whether the daemon applied it.
  bool input(const DesktopInputEventCommand& command) {
    const auto ack = ask(ApplicationPayloadType::desktopInputEvent,
                         [&](auto& payload) { payload.desktopInput = command; });
    const bool applied = ack.desktopInputAck && ack.desktopInputAck->applied;
    EXPECT_TRUE(applied) << ack.errorMessage.value_or("no acknowledgement");
    return applied;
  }
};

}  // namespace quillane
