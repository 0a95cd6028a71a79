// The desktop portal backend against the tests' stand-in portal on a private bus: the dialog
// steps and what they ask for, the restore token kept private and passed on the next start, a
// refused or closed dialog reported as not granted and a failed or unanswered one as granting
// nothing, no question waiting for a dialog under way, and input reaching the portal. The
// frames (PipeWire, through the same reader as GNOME's) are left to the GNOME tests: the
// stand-in has no PipeWire node to give.
#include "platform/portal_desktop.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_login1.h"
#include "shared/storage/secure_file.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

class PortalDesktopTest : public ::testing::Test {
 protected:
  // A private bus of its own for each portal: a name is not free again at once once its
  // owner has gone. It starts the services of `serviceFolder`, when given.
  void freshBus(const std::filesystem::path& serviceFolder = {}) {
    portal_.reset();
    bus_ = std::make_unique<PrivateSystemBus>(serviceFolder);
    ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start";
  }

  // Starts the stand-in portal with `arguments` on a new private bus.
  void servePortal(std::vector<std::string> arguments = {},
                   const std::filesystem::path& serviceFolder = {}) {
    freshBus(serviceFolder);
    arguments.insert(arguments.begin(), QUILLANE_FAKE_DESKTOP_PORTAL);
    portal_ = std::make_unique<SpawnedProcess>(
        arguments, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    ASSERT_GE(portal_->waitForLine("ready"), 0) << "the stand-in portal did not start";
  }

  std::unique_ptr<PortalSharingSession> start(std::string& why) {
    return PortalSharingSession::start({.busAddress = bus_->address(), .tokenFile = tokenFile()},
                                       why);
  }

  // The portal's next line from `from` on that begins with `member`; empty when none comes.
  std::string call(const std::string& member, std::size_t& from) {
    const long at =
        portal_->waitForMatch([&](const std::string& line) { return line.rfind(member, 0) == 0; },
                              std::chrono::seconds(20), from);
    if (at < 0) return {};
    from = static_cast<std::size_t>(at) + 1;
    return portal_->lines()[static_cast<std::size_t>(at)];
  }

  std::filesystem::path tokenFile() const { return config_.path() / "desktop-portal-token"; }
  std::filesystem::path refusalFile() const { return config_.path() / "desktop-portal-refused"; }

  // A desktop on the current bus, its answer kept in `refusalFile` (memory only when empty),
  // each dialog step answered within `answerLimit`.
  std::shared_ptr<PortalDesktop> desktop(
      const std::filesystem::path& refusalFile,
      std::chrono::milliseconds answerLimit = PortalDialog::kAnswerLimit) {
    return PortalDesktop::make(PortalDesktop::Options{.busAddress = bus_->address(),
                                                      .tokenFile = tokenFile(),
                                                      .refusalFile = refusalFile,
                                                      .answerLimit = answerLimit});
  }

  // The number the bus gives the next connection (":1.N"): how many it has taken so far.
  unsigned long connectionsSoFar() {
    sd_bus* probe = nullptr;
    unsigned long number = 0;
    const char* name = nullptr;
    if (sd_bus_new(&probe) >= 0 && sd_bus_set_address(probe, bus_->address().c_str()) >= 0 &&
        sd_bus_set_bus_client(probe, 1) >= 0 && sd_bus_start(probe) >= 0 &&
        sd_bus_get_unique_name(probe, &name) >= 0 && name) {
      number = std::stoul(std::string(name).substr(std::string(name).find('.') + 1));
    }
    sd_bus_flush_close_unref(probe);
    return number;
  }

  void expectPrivateToken(const std::string& token) const {
    EXPECT_EQ(readFileIfExists(tokenFile()), token);
    struct stat status {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }

  // How many lines of the portal's so far begin with `member`.
  long calls(const std::string& member) {
    const auto lines = portal_->lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(member, 0) == 0; });
  }

  std::unique_ptr<PrivateSystemBus> bus_;
  TempDir config_;
  std::unique_ptr<SpawnedProcess> portal_;
};

TEST_F(PortalDesktopTest, KeepsTheRestoreTokenPrivateAndPassesItOnTheNextStart) {
  servePortal();
  std::size_t seen = 0;
  {
    std::string why;
    auto session = start(why);
    ASSERT_TRUE(session) << why;
    EXPECT_EQ(session->node(), 42u);
    EXPECT_EQ(session->monitor().bounds.width, 64);
    EXPECT_EQ(session->monitor().bounds.height, 48);
    const int fd = session->takePipeWireFd();
    EXPECT_GE(fd, 0);
    ::close(fd);
    // Keyboard and pointer, one monitor with the pointer drawn in, each asked to be kept.
    const std::string devices = call("SelectDevices", seen);
    EXPECT_NE(devices.find(" types=3"), std::string::npos) << devices;
    EXPECT_NE(devices.find(" persist_mode=2"), std::string::npos) << devices;
    EXPECT_EQ(devices.find("restore_token"), std::string::npos) << devices;
    const std::string sources = call("SelectSources", seen);
    for (const char* option : {" types=1", " cursor_mode=2"}) {
      EXPECT_NE(sources.find(option), std::string::npos) << sources;
    }
    EXPECT_NE(call("Start", seen), "");
    EXPECT_NE(call("OpenPipeWireRemote", seen), "");
  }
  EXPECT_NE(call("Close", seen), "") << "the session was not closed";
  expectPrivateToken("granted-1");

  std::string why;
  auto again = start(why);
  ASSERT_TRUE(again) << why;
  EXPECT_NE(call("SelectDevices", seen).find(" restore_token=granted-1"), std::string::npos);
  EXPECT_EQ(call("SelectSources", seen).find("restore_token"), std::string::npos);
  // The portal's new token replaces the one used.
  EXPECT_EQ(readFileIfExists(tokenFile()), "granted-2");
}

TEST_F(PortalDesktopTest, ARefusedOrClosedDialogIsReportedAsNotGrantedAndKeepsNoToken) {
  for (const char* answer : {"1", "2"}) {
    servePortal({"--start-answer", answer});
    std::string why;
    EXPECT_FALSE(start(why)) << answer;
    EXPECT_NE(why.find("not granted"), std::string::npos) << answer << ": " << why;
    EXPECT_NE(why.find("remote control"), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(tokenFile())) << answer;
  }
}

TEST_F(PortalDesktopTest, ARefusedOrClosedDialogIsRememberedAndNothingButAnAskShowsItAgain) {
  const struct {
    const char* answer;
    bool kept;  // in the refusal file, else in memory
  } rows[] = {{"1", true}, {"2", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    std::filesystem::remove(refusalFile());
    servePortal({"--start-answer", row.answer});
    const auto portal = desktop(row.kept ? refusalFile() : std::filesystem::path());
    const auto capturer = makePortalScreenCapturer(portal);
    const auto injector = makePortalInputInjector(portal);
    EXPECT_EQ(capturer->ownerRefusal(), std::nullopt);
    EXPECT_TRUE(capturer->captureAllowed());
    EXPECT_TRUE(injector->available());

    capturer->askOwner();
    const std::optional<std::string> answered = injector->awaitOwnerAnswer();
    const std::optional<std::string> refusal = capturer->ownerRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(answered, refusal);
    EXPECT_NE(refusal->find("not granted"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("request-permissions"), std::string::npos) << *refusal;
    EXPECT_EQ(injector->ownerRefusal(), refusal);
    EXPECT_FALSE(capturer->captureAllowed());
    EXPECT_FALSE(injector->available());
    EXPECT_EQ(std::filesystem::exists(refusalFile()), row.kept);
    // Listing the monitors shows no dialog now (the portal's lines read up to the ask's).
    EXPECT_TRUE(capturer->monitors().empty());
    std::size_t seen = 0;
    EXPECT_NE(call("CreateSession", seen), "");
    EXPECT_EQ(calls("CreateSession"), 1);
  }
}

TEST_F(PortalDesktopTest, AGrantedAskKeepsTheTokenAndClearsTheRefusalForEveryProcess) {
  servePortal({"--start-answer", "1"});
  const auto refused = desktop(refusalFile());
  refused->ask();
  EXPECT_TRUE(refused->awaitAnswer());
  ASSERT_TRUE(refused->refusal());

  // Another process of the companion (the owner's console) on the same configuration folder.
  servePortal();
  const auto asking = desktop(refusalFile());
  EXPECT_EQ(asking->refusal(), refused->refusal()) << "the refusal is not shared";
  asking->ask();
  EXPECT_EQ(asking->awaitAnswer(), std::nullopt);
  EXPECT_EQ(asking->refusal(), std::nullopt);
  EXPECT_EQ(refused->refusal(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(refusalFile()));
  std::size_t seen = 0;
  EXPECT_NE(call("Start", seen), "");
  EXPECT_NE(call("Close", seen), "") << "the ask's session was not closed";
  expectPrivateToken("granted-1");
}

// Granted means a session started: a dialog step the portal fails, or one it never answers
// (here within a short limit), grants nothing and says why; neither is the owner's no, so no
// refusal is kept and later uses ask again.
TEST_F(PortalDesktopTest, AFailedOrUnansweredDialogGrantsNothingAndSaysWhy) {
  const struct {
    std::vector<std::string> portal;
    const char* why;
  } rows[] = {
      {{"--fail", "SelectDevices"},
       "The desktop portal refused to choose the devices: SelectDevices failed in the portal's "
       "backend"},
      {{"--silent", "Start"}, "The desktop portal did not answer to start"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    servePortal(row.portal);
    const auto portal = desktop(refusalFile(), std::chrono::milliseconds(500));
    const auto capturer = makePortalScreenCapturer(portal);
    capturer->askOwner();
    const std::optional<std::string> answered = capturer->awaitOwnerAnswer();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->starts_with(row.why)) << *answered;
    EXPECT_NE(answered->find("was not granted"), std::string::npos) << *answered;
    EXPECT_EQ(capturer->ownerRefusal(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(refusalFile()));
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
  }
}

// While the owner's dialog is up (Start held by the stand-in), a use waits for it, but no
// question about the desktop does, and an ask joins the dialog rather than showing another.
TEST_F(PortalDesktopTest, NoQuestionWaitsForADialogUnderWay) {
  servePortal({"--hold", "Start"});
  const auto portal = desktop(refusalFile());
  const auto capturer = makePortalScreenCapturer(portal);
  const auto changes = makePortalScreenChangeMonitor(portal);
  const auto injector = makePortalInputInjector(portal);
  auto grab = std::async(std::launch::async, [&] {
    return capturer->grab(ScreenRect{0, 0, 1, 1}, [](const ScreenImage&) {});
  });
  ASSERT_GE(portal_->waitForLine("held Start"), 0) << "the grab opened no session";

  auto questions = std::async(std::launch::async, [&] {
    EXPECT_EQ(portal->running(), nullptr);
    EXPECT_TRUE(capturer->reachable());
    EXPECT_TRUE(capturer->listedMonitors().empty());
    EXPECT_TRUE(changes->takeChanged(0, 0, 64, 48));
    EXPECT_TRUE(capturer->captureAllowed());
    EXPECT_TRUE(injector->available());
    EXPECT_EQ(injector->ownerRefusal(), std::nullopt);
    capturer->askOwner();
  });
  // One generous deadline; the dialog itself waits for the test.
  ASSERT_EQ(questions.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a question waited for the dialog";
  questions.get();

  portal_->writeLine("answer");
  grab.get();  // no picture from the stand-in, but the session started
  EXPECT_EQ(capturer->awaitOwnerAnswer(), std::nullopt);
  EXPECT_EQ(calls("CreateSession"), 1) << "the ask showed a second dialog";
}

// Questions asked on every input event go over one kept connection, and learning which
// backend serves the portal starts none that is not running.
TEST_F(PortalDesktopTest, QuestionsKeepOneConnectionAndStartNoPortalBackend) {
  TempDir services;
  const auto started = services.path() / "kde-backend-started";
  writeFileAtomically(services.path() / "org.freedesktop.impl.portal.desktop.kde.service",
                      "[D-BUS Service]\nName=org.freedesktop.impl.portal.desktop.kde\n"
                      "Exec=/bin/sh -c 'echo started > " +
                          started.string() + "'\n");
  servePortal({}, services.path());
  const auto injector = makePortalInputInjector(desktop(refusalFile()));
  const unsigned long before = connectionsSoFar();
  for (int event = 0; event < 20; ++event) EXPECT_TRUE(injector->available());
  EXPECT_LE(connectionsSoFar() - before, 2u) << "a connection per question";

  std::string why;
  ASSERT_TRUE(start(why)) << why;
  EXPECT_FALSE(std::filesystem::exists(started)) << "KDE's backend was started to be asked";
}

TEST_F(PortalDesktopTest, InputReachesThePortalInTheStreamsCoordinates) {
  servePortal();
  std::string why;
  auto session = start(why);
  ASSERT_TRUE(session) << why;
  std::size_t seen = 0;
  struct Row {
    std::function<bool()> send;
    std::vector<std::string> expected;
  } rows[] = {
      {[&] { return session->movePointer(10, 20); }, {"NotifyPointerMotionAbsolute 42 10 20"}},
      // Outside the monitor: its nearest edge.
      {[&] { return session->movePointer(100, -5); }, {"NotifyPointerMotionAbsolute 42 63 0"}},
      {[&] { return session->pressButton(BTN_LEFT, true); }, {"NotifyPointerButton 272 1"}},
      // Down and to the left; at most 2000 pixels either way, the largest ones included.
      {[&] { return session->scrollPixels(-30, 15); }, {"NotifyPointerAxis finish=true -15 30"}},
      {[&] { return session->scrollPixels(100000, -100000); },
       {"NotifyPointerAxis finish=true 2000 -2000"}},
      {[&] { return session->scrollPixels(INT_MIN, INT_MAX); },
       {"NotifyPointerAxis finish=true -2000 2000"}},
      // The first key comes after a Shift tap that wakes the keyboard up.
      {[&] { return session->pressKeysym('a', true); },
       {"NotifyKeyboardKeycode 42 1", "NotifyKeyboardKeycode 42 0", "NotifyKeyboardKeysym 97 1"}},
      {[&] { return session->pressKeycode(KEY_A, false); }, {"NotifyKeyboardKeycode 30 0"}},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(row.send());
    for (const std::string& line : row.expected) {
      const std::string member = line.substr(0, line.find(' '));
      EXPECT_EQ(call(member, seen), line);
    }
  }
  EXPECT_FALSE(session->broken());
}

// KDE's backend of Plasma 5 turns the vertical distance around before it scrolls: it gets the
// opposite of what every other portal gets, so that the window scrolls the same way.
TEST_F(PortalDesktopTest, ScrollsTheSameWayThroughKdesBackendOfPlasma5) {
  for (const bool kde : {false, true}) {
    servePortal(kde ? std::vector<std::string>{"--kde-backend"} : std::vector<std::string>{});
    std::string why;
    auto session = start(why);
    ASSERT_TRUE(session) << why;
    std::size_t seen = 0;
    EXPECT_TRUE(session->scrollPixels(-30, 15));
    EXPECT_EQ(call("NotifyPointerAxis", seen), kde ? "NotifyPointerAxis finish=true -15 -30"
                                                   : "NotifyPointerAxis finish=true -15 30");
  }
}

TEST_F(PortalDesktopTest, IsOfferedOnlyWithBothRemoteDesktopAndScreenCast) {
  freshBus();
  EXPECT_FALSE(desktopPortalOffered(bus_->address()));
  servePortal({"--screen-cast-only"});
  EXPECT_FALSE(desktopPortalOffered(bus_->address()));
  servePortal();
  EXPECT_TRUE(desktopPortalOffered(bus_->address()));
}

// A stream's monitor is the compositor's output at the stream's place: its id comes from the
// output's name, so every session and process (each with a PipeWire node of its own) gives the
// same one, and its points and scale from the output. Without an output there, the place alone
// gives the id, still the same each time.
TEST(PortalStreamMonitorTest, IsTheOutputAtTheStreamsPlaceWithAnIdEverySessionShares) {
  const auto output = [](std::string name, std::int32_t x, std::int32_t width, std::int32_t height,
                         std::int32_t modeWidth, std::int32_t modeHeight) {
    WaylandConnection::Output found;
    found.name = std::move(name);
    found.x = x;
    found.width = width;
    found.height = height;
    found.modeWidth = modeWidth;
    found.modeHeight = modeHeight;
    return found;
  };
  const std::vector<WaylandConnection::Output> outputs{
      output("Virtual-0", 0, 1920, 1080, 1920, 1080),
      output("Virtual-1", 1920, 1280, 720, 2560, 1440),
  };

  const ScreenMonitor second = portalStreamMonitor({1920, 0, 1280, 720}, outputs);
  EXPECT_EQ(second, (ScreenMonitor{.id = monitorIdForName("Virtual-1"),
                                   .name = "Virtual-1",
                                   .bounds = {1920, 0, 1280, 720},
                                   .primary = true,
                                   .widthPoints = 1280,
                                   .heightPoints = 720,
                                   .pixelScale = 2}));
  // A portal that told no size: the place still finds the output.
  EXPECT_EQ(portalStreamMonitor({0, 0, 0, 0}, outputs).id, monitorIdForName("Virtual-0"));

  const ScreenMonitor nowhere = portalStreamMonitor({500, 0, 800, 600}, outputs);
  EXPECT_EQ(nowhere.name, "portal");
  EXPECT_NE(nowhere.id, 0u);
  EXPECT_EQ(portalStreamMonitor({500, 0, 800, 600}, {}).id, nowhere.id);
  EXPECT_NE(portalStreamMonitor({0, 0, 800, 600}, {}).id, nowhere.id);
}

}  // namespace
}  // namespace quillane
