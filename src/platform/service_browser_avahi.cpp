// The service browser over the Avahi daemon: a threaded poll of our own runs the client, the
// browser and a resolver for each advertisement; every change reports the whole resolved set.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/service_browser.h"

namespace quillane {
namespace {

// What went wrong, in the owner's words where the cause is the common one: no Avahi daemon to
// talk to (not installed, not started, or its system bus unreachable).
std::string failureText(int error) {
  if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DISCONNECTED) {
    return "avahi-daemon is not running";
  }
  return avahi_strerror(error);
}

class DnsSdBrowser final : public ServiceBrowser {
 public:
  explicit DnsSdBrowser(std::string serviceType) : serviceType_(std::move(serviceType)) {}
  ~DnsSdBrowser() override { cancel(); }

  void start(ResultsHandler onResults, FailureHandler onFailure) override {
    onResults_ = std::move(onResults);
    onFailure_ = std::move(onFailure);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return onFailure_("cannot create the mDNS event loop");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                               &DnsSdBrowser::clientChanged, this, &error);
    if (!client_) return onFailure_(failureText(error));
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         serviceType_.c_str(), nullptr, AvahiLookupFlags(0),
                                         &DnsSdBrowser::browsed, this);
    if (!browser_) return onFailure_(failureText(avahi_client_errno(client_)));
    if (avahi_threaded_poll_start(poll_) < 0) return onFailure_("cannot start the mDNS event loop");
    running_ = true;
  }

  void cancel() override {
    if (poll_ && running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    // Freeing the client frees its browsers and resolvers.
    if (client_) avahi_client_free(client_);
    resolvers_.clear();
    client_ = nullptr;
    browser_ = nullptr;
    if (poll_) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<DnsSdBrowser*>(context);
    if (state == AVAHI_CLIENT_FAILURE && self->onFailure_) {
      self->fail(failureText(avahi_client_errno(client)));
    }
  }

  static void browsed(::AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                      AvahiBrowserEvent event, const char* name, const char* type,
                      const char* domain, AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<DnsSdBrowser*>(context);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        self->resolve({interface, protocol, name}, type, domain);
        break;
      case AVAHI_BROWSER_REMOVE: {
        Key key{interface, protocol, name};
        if (auto resolver = self->resolvers_.find(key); resolver != self->resolvers_.end()) {
          avahi_service_resolver_free(resolver->second);
          self->resolvers_.erase(resolver);
        }
        if (self->results_.erase(key)) self->report();
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        self->fail(failureText(avahi_client_errno(self->client_)));
        break;
      default:
        break;
    }
  }

  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                       AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                       const char* type, const char* domain, const char*,
                       const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                       AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<DnsSdBrowser*>(context);
    Key key{interface, protocol, name ? name : ""};
    if (event != AVAHI_RESOLVER_FOUND) {
      // No answer yet (the phone may still be announcing itself): ask again while the service
      // is still browsed.
      const bool timedOut = avahi_client_errno(self->client_) == AVAHI_ERR_TIMEOUT;
      self->resolvers_.erase(key);
      avahi_service_resolver_free(resolver);
      if (timedOut) self->resolve(key, type, domain);
      return;
    }
    if (address) {
      BrowseResult result;
      result.name = name ? name : "";
      char interfaceName[IF_NAMESIZE] = {};
      if (interface >= 0 && if_indextoname(unsigned(interface), interfaceName)) {
        result.interfaceName = interfaceName;
      }
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, address);
      result.address = text;
      // A link-local IPv6 address is only reachable through its interface.
      if (address->proto == AVAHI_PROTO_INET6 && result.address.starts_with("fe80:") &&
          !result.interfaceName.empty()) {
        result.address += "%" + result.interfaceName;
      }
      result.port = port;
      if (txt) {
        std::map<std::string, std::string> entries;
        for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
          char* key = nullptr;
          char* value = nullptr;
          std::size_t size = 0;
          if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
          // The first entry of a key counts.
          entries.emplace(key, value ? std::string(value, size) : std::string());
          avahi_free(key);
          avahi_free(value);
        }
        result.txt = std::move(entries);
      }
      self->results_[key] = std::move(result);
      self->report();
    }
    // The resolver stays: it reports again when the advertisement changes.
  }

  void resolve(const Key& key, const char* type, const char* domain) {
    if (resolvers_.count(key)) return;
    auto* resolver = avahi_service_resolver_new(
        client_, std::get<0>(key), std::get<1>(key), std::get<2>(key).c_str(), type, domain,
        AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &DnsSdBrowser::resolved, this);
    if (resolver) resolvers_[key] = resolver;
  }

  void report() {
    std::vector<BrowseResult> all;
    for (const auto& [key, result] : results_) all.push_back(result);
    if (onResults_) onResults_(all);
  }

  void fail(const std::string& description) {
    if (failed_) return;
    failed_ = true;
    if (onFailure_) onFailure_(description);
  }

  const std::string serviceType_;
  ResultsHandler onResults_;
  FailureHandler onFailure_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  ::AvahiServiceBrowser* browser_ = nullptr;
  bool running_ = false;
  bool failed_ = false;
  // Confined to the poll thread once started.
  std::map<Key, BrowseResult> results_;
  std::map<Key, AvahiServiceResolver*> resolvers_;
};

}  // namespace

std::unique_ptr<ServiceBrowser> makeServiceBrowser(const std::string& serviceType) {
  return std::make_unique<DnsSdBrowser>(serviceType);
}

}  // namespace quillane
