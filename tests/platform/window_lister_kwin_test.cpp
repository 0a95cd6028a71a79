// KWin's window list: reading the script's report (hostile titles, malformed reports), the
// listing's steps against a stand-in of KWin's scripting on a private bus (only KWin's report
// counts; the script is private, removed and unloaded; refusals and silence list nothing), and
// the real KWin listing a real window.
#include "platform/window_lister_kwin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_login1.h"
#include "shared/json/json_coding.h"
#include "test_support/eventually.h"
#include "test_support/kwin_wayland_stack.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

std::string windowJson(const std::string& caption, const std::string& resourceClass,
                       const std::string& resourceName, bool normal, bool dialog, bool minimized,
                       int width) {
  return Json{{"caption", caption},
              {"resourceClass", resourceClass},
              {"resourceName", resourceName},
              {"normal", normal},
              {"dialog", dialog},
              {"minimized", minimized},
              {"width", width},
              {"height", 300}}
      .dump();
}

TEST(KWinWindowReport, NamesEachWindowByClassThenResourceNameThenCaptionAndKeepsHostileTextAsIs) {
  const std::string hostile = "\"); callDBus(\"x\"); //\n../../etc/passwd \xe2\x80\xae";
  const std::string report =
      R"({"windows": [)" +
      windowJson("Konsole", "org.kde.konsole", "konsole", true, false, false, 800) + "," +
      windowJson("Save", "", "kate", false, true, false, 400) + "," +
      windowJson(hostile, "", "", true, false, false, 10) + "," +
      windowJson("Hidden", "app.minimised", "x", true, false, true, 500) + "," +
      windowJson("Nothing", "app.empty", "x", true, false, false, 0) + "," +
      windowJson("Panel", "plasmashell", "plasmashell", false, false, false, 1920) + "]}";
  const KWinWindowReport read = readKWinWindowReport(report);
  EXPECT_EQ(read.problem, "");
  const std::vector<DesktopWindow> expected{
      {.ownerName = "org.kde.konsole", .onScreen = true, .ordinary = true},
      {.ownerName = "kate", .onScreen = true, .ordinary = true},
      {.ownerName = hostile, .onScreen = true, .ordinary = true},
      {.ownerName = "app.minimised", .onScreen = false, .ordinary = true},
      {.ownerName = "app.empty", .onScreen = false, .ordinary = true},
      {.ownerName = "plasmashell", .onScreen = true, .ordinary = false},
  };
  EXPECT_EQ(read.windows, expected);
}

TEST(KWinWindowReport, AReportThatIsNotTheScriptsListsNothingAndSaysWhy) {
  const std::string good = windowJson("A", "a", "a", true, false, false, 100);
  const struct {
    std::string report;
    std::string problem;
  } cases[] = {
      {"", "malformed"},
      {"not json", "malformed"},
      {"[]", "malformed"},
      {R"({"windows": {}})", "\"windows\""},
      {R"({"window": []})", "\"windows\""},
      // One bad window spoils the whole report, not only itself.
      {R"({"windows": [)" + good + R"(, 7]})", "window 1"},
      {R"({"windows": [{"caption": "A", "resourceClass": "a", "resourceName": "a",
           "normal": true, "minimized": false, "width": 1, "height": 1}]})",
       "\"dialog\""},
      {R"({"windows": [{"caption": "A", "resourceClass": "a", "resourceName": "a",
           "normal": "yes", "dialog": false, "minimized": false, "width": 1, "height": 1}]})",
       "\"normal\""},
      {R"({"windows": [{"caption": 5, "resourceClass": "", "resourceName": "",
           "normal": true, "dialog": false, "minimized": false, "width": 1, "height": 1}]})",
       "\"caption\""},
      {R"({"windows": [{"caption": "A", "resourceClass": "a", "resourceName": "a",
           "normal": true, "dialog": false, "minimized": false, "width": "1", "height": 1}]})",
       "\"width\""},
      {"{\"windows\": [], \"x\": \"\xff\"}", "malformed"},
      {R"({"error": "ReferenceError: workspace is not defined"})",
       "KWin's window script failed: ReferenceError: workspace is not defined"},
      {R"({"windows": [)" + std::string(5 << 20, ' ') + "]}", "larger than"},
  };
  for (const auto& c : cases) {
    const KWinWindowReport read = readKWinWindowReport(c.report);
    EXPECT_TRUE(read.windows.empty()) << c.report.substr(0, 200);
    EXPECT_NE(read.problem.find(c.problem), std::string::npos)
        << c.report.substr(0, 200) << " -> " << read.problem;
  }
}

// Stands in for KWin's scripting on a private bus: owns org.kde.KWin and answers loadScript,
// isScriptLoaded, unloadScript and each loaded script's run (at /Scripting/Script<id> as KWin 6
// has it, or at /<id> as KWin 5 does). On run it sends `report` (when set) to the loader's report
// object, as the script would; before that, when `spoof` is set, another connection of the bus,
// not KWin, sends `spoof` there and waits for the answer.
class StandInKWinScripting {
 public:
  struct Behaviour {
    bool kwin5Paths = false;
    bool refuse = false;
    std::optional<std::string> report;
    std::optional<std::string> spoof;
  };
  struct LoadedScript {
    std::filesystem::path file;
    unsigned mode = 0;
    std::string plugin;
  };

  StandInKWinScripting(const std::string& busAddress, Behaviour behaviour)
      : behaviour_(std::move(behaviour)) {
    thread_ = std::thread([this, busAddress] { run(busAddress); });
    eventually([&] { return ready_.load() || failed_.load(); });
  }
  ~StandInKWinScripting() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return ready_; }
  std::vector<LoadedScript> loaded() const {
    std::lock_guard guard(lock_);
    return loaded_;
  }
  std::vector<std::string> stillLoaded() const {
    std::lock_guard guard(lock_);
    return {plugins_.begin(), plugins_.end()};
  }
  // The error the spoofed report got back; empty while none was answered.
  std::string spoofAnswer() const {
    std::lock_guard guard(lock_);
    return spoofAnswer_;
  }

 private:
  static sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      if (bus) sd_bus_unref(bus);
      return nullptr;
    }
    return bus;
  }

  void run(const std::string& busAddress) {
    bus_ = connect(busAddress);
    spoofer_ = connect(busAddress);
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("loadScript", "ss", "i", &StandInKWinScripting::onLoad,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("isScriptLoaded", "s", "b", &StandInKWinScripting::onIsLoaded,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("unloadScript", "s", "b", &StandInKWinScripting::onUnload,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* slot = nullptr;
    if (!bus_ || !spoofer_ ||
        sd_bus_add_object_vtable(bus_, &slot, "/Scripting", "org.kde.kwin.Scripting", vtable,
                                 this) < 0 ||
        sd_bus_request_name(bus_, "org.kde.KWin", 0) < 0) {
      failed_ = true;
    } else {
      ready_ = true;
      while (!stopping_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 5'000);
      }
    }
    for (sd_bus_slot* script : scriptSlots_) sd_bus_slot_unref(script);
    sd_bus_slot_unref(slot);
    if (spoofer_) sd_bus_flush_close_unref(spoofer_);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  static int onLoad(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<StandInKWinScripting*>(data);
    const char* file = nullptr;
    const char* plugin = nullptr;
    if (sd_bus_message_read(call, "ss", &file, &plugin) < 0) return -EINVAL;
    if (self->behaviour_.refuse) return sd_bus_reply_method_return(call, "i", -1);
    struct stat status {};
    ::stat(file, &status);
    const std::int32_t id = static_cast<std::int32_t>(self->scriptSlots_.size());
    {
      std::lock_guard guard(self->lock_);
      self->loaded_.push_back({file, status.st_mode & 07777u, plugin});
      self->plugins_.insert(plugin);
    }
    self->loader_ = sd_bus_message_get_sender(call);
    const std::string path = self->behaviour_.kwin5Paths ? "/" + std::to_string(id)
                                                         : "/Scripting/Script" + std::to_string(id);
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object(self->bus_, &slot, path.c_str(), &StandInKWinScripting::onScript, self);
    self->scriptSlots_.push_back(slot);
    return sd_bus_reply_method_return(call, "i", id);
  }

  static int onIsLoaded(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<StandInKWinScripting*>(data);
    const char* plugin = nullptr;
    if (sd_bus_message_read(call, "s", &plugin) < 0) return -EINVAL;
    std::lock_guard guard(self->lock_);
    return sd_bus_reply_method_return(call, "b", self->plugins_.contains(plugin));
  }

  static int onUnload(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<StandInKWinScripting*>(data);
    const char* plugin = nullptr;
    if (sd_bus_message_read(call, "s", &plugin) < 0) return -EINVAL;
    std::lock_guard guard(self->lock_);
    return sd_bus_reply_method_return(call, "b", self->plugins_.erase(plugin) > 0);
  }

  static int onScript(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<StandInKWinScripting*>(data);
    if (!sd_bus_message_is_method_call(call, "org.kde.kwin.Script", "run")) return 0;
    int r = sd_bus_reply_method_return(call, "");
    // The loader gets its answer before anything else comes.
    sd_bus_flush(self->bus_);
    constexpr const char* kPath = "/org/quillane/WindowReport";
    constexpr const char* kInterface = "org.quillane.WindowReport";
    if (self->behaviour_.spoof) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      sd_bus_call_method(self->spoofer_, self->loader_.c_str(), kPath, kInterface, "Report", &error,
                         &reply, "s", self->behaviour_.spoof->c_str());
      {
        std::lock_guard guard(self->lock_);
        self->spoofAnswer_ = error.name ? error.name : "(taken)";
      }
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
    }
    if (self->behaviour_.report) {
      r = sd_bus_call_method_async(self->bus_, nullptr, self->loader_.c_str(), kPath, kInterface,
                                   "Report", nullptr, nullptr, "s",
                                   self->behaviour_.report->c_str());
    }
    return r;
  }

  const Behaviour behaviour_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  // Used on the bus thread only.
  sd_bus* bus_ = nullptr;
  sd_bus* spoofer_ = nullptr;
  std::vector<sd_bus_slot*> scriptSlots_;
  std::string loader_;
  mutable std::mutex lock_;  // guards what the test reads
  std::vector<LoadedScript> loaded_;
  std::set<std::string> plugins_;
  std::string spoofAnswer_;
};

const std::string kGenuineReport =
    R"({"windows": [)" +
    windowJson("Konsole", "org.kde.konsole", "konsole", true, false, false, 800) + "]}";
const std::string kSpoofedReport =
    R"({"windows": [)" + windowJson("Bank", "org.bank.login", "bank", true, false, false, 800) +
    "]}";

TEST(KWinWindowLister, ListsWhatKWinsScriptReportsNotWhatAnotherConnectionSends) {
  for (const bool kwin5Paths : {false, true}) {
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    StandInKWinScripting kwin(
        bus.address(),
        {.kwin5Paths = kwin5Paths, .report = kGenuineReport, .spoof = kSpoofedReport});
    ASSERT_TRUE(kwin.ready());
    EXPECT_TRUE(kwinScriptingOffered(bus.address()));

    const auto windows = makeKWinWindowLister(bus.address())->listWindows();
    EXPECT_EQ(windows, (std::vector<DesktopWindow>{
                           {.ownerName = "org.kde.konsole", .onScreen = true, .ordinary = true}}))
        << "KWin 5 paths: " << kwin5Paths;
    EXPECT_EQ(kwin.spoofAnswer(), "org.freedesktop.DBus.Error.AccessDenied");
    // The script was private, and is gone from KWin and from the disk once the list is back.
    const auto loaded = kwin.loaded();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].mode, 0600u);
    EXPECT_FALSE(std::filesystem::exists(loaded[0].file));
    EXPECT_TRUE(kwin.stillLoaded().empty());
  }
}

TEST(KWinWindowLister, ListsNothingWhenKWinRefusesIsSilentSendsNonsenseOrOnlyAnotherSpeaks) {
  const struct {
    const char* name;
    StandInKWinScripting::Behaviour behaviour;
  } cases[] = {
      {"refused", {.refuse = true, .report = kGenuineReport}},
      {"silent", {}},
      {"malformed", {.report = R"({"windows": [7]})"}},
      {"spoofed only", {.spoof = kSpoofedReport}},
  };
  for (const auto& c : cases) {
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    StandInKWinScripting kwin(bus.address(), c.behaviour);
    ASSERT_TRUE(kwin.ready());
    EXPECT_TRUE(makeKWinWindowLister(bus.address(), 300ms)->listWindows().empty()) << c.name;
    for (const auto& script : kwin.loaded()) {
      EXPECT_FALSE(std::filesystem::exists(script.file)) << c.name;
    }
    EXPECT_TRUE(kwin.stillLoaded().empty()) << c.name;
  }
}

TEST(KWinWindowLister, WithoutKWinOnTheBusOrWithoutABusThereIsNoScriptingAndNoWindows) {
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  TempDir nowhere;
  for (const std::string& address :
       {bus.address(), "unix:path=" + (nowhere.path() / "no-bus").string()}) {
    EXPECT_FALSE(kwinScriptingOffered(address)) << address;
    EXPECT_TRUE(makeKWinWindowLister(address)->listWindows().empty()) << address;
  }
}

// KWin itself, with the tests' window full screen on its virtual output: the script runs there
// and reports the window; nothing of the listing stays loaded in KWin.
TEST(KWinWindowLister, ListsTheWindowsOfARealKWin) {
  if (const auto missing = KwinWaylandStack::missingPrograms({.portal = false}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  KwinWaylandStack stack({.portal = false});
  ASSERT_TRUE(stack.ready()) << stack.whyNotReady();
  // KWin takes its name on the bus a little before its scripting answers.
  ASSERT_TRUE(eventually([&] { return kwinScriptingOffered(stack.busAddress()); }, 30s));
  const auto lister = makeKWinWindowLister(stack.busAddress());
  EXPECT_TRUE(lister->listWindows().empty());

  const auto recorder = stack.startRecorder();
  ASSERT_TRUE(recorder) << "the test window did not show";
  const std::vector<DesktopWindow> expected{
      {.ownerName = "quillane.recorder", .onScreen = true, .ordinary = true}};
  std::vector<DesktopWindow> windows;
  EXPECT_TRUE(eventually([&] { return (windows = lister->listWindows()) == expected; }, 30s))
      << windows.size() << " windows, the first "
      << (windows.empty() ? std::string("none") : windows[0].ownerName);
  // KWin keeps each loaded script as a numbered object, at / (KWin 5) or /Scripting (KWin 6).
  for (const char* parent : {"/", "/Scripting"}) {
    for (const auto& node : stack.childNodes("org.kde.KWin", parent)) {
      EXPECT_TRUE(node.find_first_of("0123456789") == std::string::npos) << parent << node;
    }
  }
}

}  // namespace
}  // namespace quillane
