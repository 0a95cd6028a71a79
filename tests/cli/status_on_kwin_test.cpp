// `status` as the owner runs it on a KDE Plasma session of the test's own (KWin with the desktop
// portal): the built program names the portal backend and the test's window among the visible
// applications, which KWin lists for it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/companion_home.h"
#include "platform/window_lister_kwin.h"
#include "test_support/eventually.h"
#include "test_support/kwin_wayland_stack.h"

namespace quillane {
namespace {

TEST(StatusOnKWin, NamesThePortalBackendAndTheWindowKWinShows) {
  if (const auto missing = KwinWaylandStack::missingPrograms(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  KwinWaylandStack stack;
  ASSERT_TRUE(stack.ready()) << stack.whyNotReady();
  const auto recorder = stack.startRecorder();
  ASSERT_TRUE(recorder) << "the test window did not show";
  // The companion looks for KWin's scripting once, at start-up.
  ASSERT_TRUE(eventually([&] { return kwinScriptingOffered(stack.busAddress()); },
                         std::chrono::seconds(30)));

  CompanionHome home;
  const auto status = home.run({"status"}, {.environment = stack.environment()});
  ASSERT_EQ(status.exit.status, 0) << status.err;
  EXPECT_NE(status.out.find("\nDesktop Session:      desktop portal (Wayland)"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nVisible Apps:         quillane.recorder\n"), std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace quillane
