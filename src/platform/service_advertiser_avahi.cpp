// The advertiser over the Avahi daemon: one entry group holds the service; a name collision
// takes Avahi's alternative name and publishes again.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <stdexcept>
#include <string>

#include "platform/service_advertiser.h"

namespace quillane {
namespace {

class AvahiAdvertiser final : public LANServiceAdvertiser {
 public:
  ~AvahiAdvertiser() override { withdraw(); }

  void publish(const std::string& instanceName, const std::string& serviceType, std::uint16_t port,
               const std::map<std::string, std::string>& txt, FailureHandler onFailure) override {
    withdraw();
    name_ = instanceName;
    type_ = serviceType;
    port_ = port;
    txt_ = txt;
    onFailure_ = std::move(onFailure);
    failed_ = false;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) throw std::runtime_error("cannot create the mDNS event loop");
    int error = 0;
    // The client calls back at once with its state, from this thread: the group is made there
    // once the daemon runs.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                               &AvahiAdvertiser::clientChanged, this, &error);
    if (!client_) {
      withdraw();
      throw std::runtime_error(std::string("mDNS: ") + avahi_strerror(error));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      withdraw();
      throw std::runtime_error("cannot start the mDNS event loop");
    }
    running_ = true;
  }

  void withdraw() override {
    if (poll_ && running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    if (client_) avahi_client_free(client_);  // frees the group too
    client_ = nullptr;
    group_ = nullptr;
    if (poll_) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    self->client_ = client;
    if (state == AVAHI_CLIENT_S_RUNNING) {
      self->addService();
    } else if (state == AVAHI_CLIENT_FAILURE) {
      self->fail(avahi_strerror(avahi_client_errno(client)));
    } else if ((state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) &&
               self->group_) {
      avahi_entry_group_reset(self->group_);
    }
  }

  static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      char* alternative = avahi_alternative_service_name(self->name_.c_str());
      self->name_ = alternative;
      avahi_free(alternative);
      self->addService();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->fail(avahi_strerror(avahi_client_errno(self->client_)));
    }
  }

  void addService() {
    if (!group_) group_ = avahi_entry_group_new(client_, &AvahiAdvertiser::groupChanged, this);
    if (!group_) return fail(avahi_strerror(avahi_client_errno(client_)));
    avahi_entry_group_reset(group_);
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt_) {
      list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
    }
    int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags(0), name_.c_str(),
                                                      type_.c_str(), nullptr, nullptr, port_, list);
    avahi_string_list_free(list);
    if (result == AVAHI_ERR_COLLISION) {
      char* alternative = avahi_alternative_service_name(name_.c_str());
      name_ = alternative;
      avahi_free(alternative);
      return addService();
    }
    if (result < 0 || avahi_entry_group_commit(group_) < 0) {
      fail(avahi_strerror(avahi_client_errno(client_)));
    }
  }

  void fail(const std::string& description) {
    if (failed_) return;
    failed_ = true;
    if (onFailure_) onFailure_(description);
  }

  std::string name_;
  std::string type_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> txt_;
  FailureHandler onFailure_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool running_ = false;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<LANServiceAdvertiser> makeServiceAdvertiser() {
  return std::make_shared<AvahiAdvertiser>();
}

}  // namespace quillane
