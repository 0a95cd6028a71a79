// The windows of KWin through a script it runs and that reports back over the session bus.
#include "platform/window_lister_kwin.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/session_bus.h"
#include "shared/json/json_coding.h"

namespace quillane {
namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
constexpr const char* kScript = "org.kde.kwin.Script";
// The object of the lister's own connection that the script calls, with its one method.
constexpr const char* kReportPath = "/org/quillane/WindowReport";
constexpr const char* kReportInterface = "org.quillane.WindowReport";
constexpr const char* kReportMethod = "Report";
// A report larger than this is no report of the script's.
constexpr std::size_t kReportSizeLimit = 4 << 20;

// The script's body. Before it the listing defines kService, kPath, kInterface and kMethod
// (whom to report to) as JavaScript strings. KWin 5 names its windows clients
// (workspace.clientList()), KWin 6 windows (workspace.windowList()); both keep
// workspace.stackingOrder, bottom to top. The report lists the windows top first.
constexpr std::string_view kScriptBody = R"js(
(function () {
  var report = { windows: [] };
  try {
    var list = workspace.stackingOrder;
    if (!list || list.length === undefined) {
      list = typeof workspace.windowList === "function" ? workspace.windowList()
                                                         : workspace.clientList();
    }
    for (var i = list.length - 1; i >= 0; --i) {
      var w = list[i];
      if (!w || w.deleted) continue;
      var g = w.frameGeometry || w.geometry || {};
      report.windows.push({
        caption: String(w.caption || ""),
        resourceClass: String(w.resourceClass || ""),
        resourceName: String(w.resourceName || ""),
        normal: !!w.normalWindow,
        dialog: !!w.dialog,
        minimized: !!w.minimized,
        width: Number(g.width) || 0,
        height: Number(g.height) || 0
      });
    }
  } catch (error) {
    report = { error: String(error) };
  }
  callDBus(kService, kPath, kInterface, kMethod, JSON.stringify(report));
})();
)js";

std::string scriptText(const std::string& service) {
  // The names come from the bus and this file; JSON text is a valid JavaScript string literal.
  std::string text;
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"kService", service},
                                    {"kPath", kReportPath},
                                    {"kInterface", kReportInterface},
                                    {"kMethod", kReportMethod}}) {
    text += "var " + std::string(name) + " = " + Json(value).dump() + ";\n";
  }
  return text + std::string(kScriptBody);
}

// One listing's wait for the report.
struct PendingReport {
  std::string kwin;  // KWin's unique name on the bus
  std::optional<std::string> text;
};

int onReport(sd_bus_message* message, void* data, sd_bus_error* error) {
  auto* pending = static_cast<PendingReport*>(data);
  const char* sender = sd_bus_message_get_sender(message);
  if (!sender || pending->kwin != sender) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Only KWin reports windows here.");
  }
  const char* text = nullptr;
  if (const int r = sd_bus_message_read(message, "s", &text); r < 0) return r;
  pending->text = text ? text : "";
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kReportTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(kReportMethod, "s", "", onReport, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The user's runtime folder (private to the user, and KWin's too), else the temporary folder.
std::optional<std::filesystem::path> scriptFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  return folder;
}

// The script's file: private (mkstemps makes it 0600), removed when this goes.
class ScriptFile {
 public:
  static std::optional<ScriptFile> write(const std::string& text) {
    const auto folder = scriptFolder();
    if (!folder) return std::nullopt;
    std::string path = (*folder / "quillane-windows-XXXXXX.js").string();
    const int fd = ::mkstemps(path.data(), 3);
    if (fd < 0) return std::nullopt;
    ScriptFile file(path);
    std::string_view left = text;
    while (!left.empty()) {
      const ssize_t written = ::write(fd, left.data(), left.size());
      if (written <= 0) {
        ::close(fd);
        return std::nullopt;
      }
      left.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return std::nullopt;
    return file;
  }
  ~ScriptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScriptFile(ScriptFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScriptFile& operator=(ScriptFile&&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit ScriptFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class KWinWindowLister final : public WindowLister {
 public:
  KWinWindowLister(std::string busAddress, std::chrono::milliseconds reportLimit)
      : busAddress_(std::move(busAddress)), reportLimit_(reportLimit) {}

  std::vector<DesktopWindow> listWindows() override {
    std::lock_guard guard(lock_);
    // A connection per listing: a report that comes too late finds no one.
    const auto bus = SessionBus::connect(busAddress_);
    if (!bus) return {};
    auto kwin = bus->nameOwner(kKWin);
    const char* self = nullptr;
    if (!kwin || sd_bus_get_unique_name(bus->raw(), &self) < 0) return {};
    PendingReport pending{.kwin = std::move(*kwin)};
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus->raw(), &slot, kReportPath, kReportInterface, kReportTable,
                                 &pending) < 0) {
      return {};
    }
    const std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> exported(slot,
                                                                              sd_bus_slot_unref);
    const auto file = ScriptFile::write(scriptText(self));
    if (!file) return {};
    // Unique among the listings of every process: KWin refuses a name it has loaded.
    static std::atomic<std::uint64_t> listings{0};
    const std::string plugin =
        "quillane-windows-" + std::to_string(::getpid()) + "-" + std::to_string(++listings);
    const std::optional<std::int32_t> id = load(*bus, file->path(), plugin);
    if (!id) return {};
    const bool reported =
        run(*bus, *id) && bus->waitUntil([&] { return pending.text.has_value(); }, reportLimit_);
    unload(*bus, plugin);
    if (!reported) return {};
    return readKWinWindowReport(*pending.text).windows;
  }

 private:
  static std::optional<std::int32_t> load(SessionBus& bus, const std::string& path,
                                          const std::string& plugin) {
    BusReply reply;
    std::int32_t id = -1;
    if (sd_bus_call_method(bus.raw(), kKWin, kScriptingPath, kScripting, "loadScript",
                           reply.error(), reply.out(), "ss", path.c_str(), plugin.c_str()) < 0 ||
        sd_bus_message_read(reply.message(), "i", &id) < 0 || id < 0) {
      return std::nullopt;
    }
    return id;
  }

  // KWin 6 puts a loaded script at /Scripting/Script<id>, KWin 5 at /<id>.
  static bool run(SessionBus& bus, std::int32_t id) {
    for (const std::string& path :
         {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
      BusReply reply;
      if (sd_bus_call_method(bus.raw(), kKWin, path.c_str(), kScript, "run", reply.error(),
                             reply.out(), "") >= 0) {
        return true;
      }
    }
    return false;
  }

  static void unload(SessionBus& bus, const std::string& plugin) {
    BusReply reply;
    sd_bus_call_method(bus.raw(), kKWin, kScriptingPath, kScripting, "unloadScript", reply.error(),
                       reply.out(), "s", plugin.c_str());
  }

  const std::string busAddress_;
  const std::chrono::milliseconds reportLimit_;
  std::mutex lock_;  // one listing at a time
};

DesktopWindow windowOf(const JsonObjectReader& in) {
  std::string name = in.required<std::string>("resourceClass");
  if (name.empty()) name = in.required<std::string>("resourceName");
  if (name.empty()) name = in.required<std::string>("caption");
  const bool normal = in.required<bool>("normal");
  const bool dialog = in.required<bool>("dialog");
  const bool minimized = in.required<bool>("minimized");
  const double width = in.required<double>("width");
  const double height = in.required<double>("height");
  return DesktopWindow{
      .ownerName = std::move(name),
      .onScreen = !minimized && width > 0 && height > 0,
      .ordinary = normal || dialog,
  };
}

}  // namespace

KWinWindowReport readKWinWindowReport(std::string_view report) {
  if (report.size() > kReportSizeLimit) {
    return {.problem = "KWin's window report is larger than " +
                       std::to_string(kReportSizeLimit >> 20) + " MiB"};
  }
  try {
    const Json json = parseJsonText(report);
    const JsonObjectReader in(json, DateForm::wireMillis);
    if (auto error = in.optional<std::string>("error")) {
      return {.problem = "KWin's window script failed: " + *error};
    }
    const auto windows = json.find("windows");
    if (windows == json.end() || !windows->is_array()) {
      throw DecodingError("no \"windows\" array");
    }
    KWinWindowReport result;
    for (std::size_t i = 0; i < windows->size(); ++i) {
      try {
        result.windows.push_back(windowOf(JsonObjectReader((*windows)[i], DateForm::wireMillis)));
      } catch (const DecodingError& error) {
        throw DecodingError("window " + std::to_string(i) + ": " + error.what());
      }
    }
    return result;
  } catch (const DecodingError& error) {
    return {.problem = std::string("KWin's window report is malformed: ") + error.what()};
  }
}

bool kwinScriptingOffered(const std::string& busAddress) {
  const auto bus = SessionBus::connect(busAddress);
  if (!bus || !bus->nameHasOwner(kKWin)) return false;
  BusReply reply;
  int loaded = 0;
  return sd_bus_call_method(bus->raw(), kKWin, kScriptingPath, kScripting, "isScriptLoaded",
                            reply.error(), reply.out(), "s", "quillane-windows") >= 0 &&
         sd_bus_message_read(reply.message(), "b", &loaded) >= 0;
}

std::unique_ptr<WindowLister> makeKWinWindowLister(const std::string& busAddress,
                                                   std::chrono::milliseconds reportLimit) {
  return std::make_unique<KWinWindowLister>(busAddress, reportLimit);
}

}  // namespace quillane
