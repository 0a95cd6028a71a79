#pragma once
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
namespace quillane::zztrace {
inline std::string rid(std::string_view text) {
  auto at = text.rfind("\"requestId\":");
  if (at == std::string_view::npos || at + 300 < text.size()) return "";
  at = text.find('"', at + 12);
  if (at == std::string_view::npos) return "";
  at -= 12;
  at += 13;
  auto end = text.find('"', at);
  return std::string(text.substr(at, end - at));
}
inline void log(const char* point, const std::string& id, long a = 0, long b = 0, long c = 0) {
  static FILE* f = std::fopen("/tmp/slowlink/trace.txt", "a");
  static std::mutex m;
  if (!f) return;
  std::lock_guard g(m);
  auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  std::fprintf(f, "%lld %s %s %ld %ld %ld\n", (long long)ns, point, id.c_str(), a, b, c);
  std::fflush(f);
}
inline long unsent(int fd) { int v = 0; ::ioctl(fd, SIOCOUTQNSD, &v); return v; }
inline long outq(int fd) { int v = 0; ::ioctl(fd, SIOCOUTQ, &v); return v; }
inline long inq(int fd) { int v = 0; ::ioctl(fd, SIOCINQ, &v); return v; }
}
