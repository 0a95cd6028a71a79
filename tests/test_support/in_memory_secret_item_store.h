#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_item_store.h"

namespace quillane {

// Secret items held in memory, with switches that make the next calls fail the way a keychain
// does.
class InMemorySecretItemStore : public SecretItemStore {
 public:
  SecretItemQueryResult copyItem(std::string_view service, std::string_view account) override {
    std::lock_guard guard(mutex_);
    if (copyStatus) return {*copyStatus, std::nullopt};
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return {SecretItemStatus::itemNotFound, std::nullopt};
    if (copyReturnsNoData) return {SecretItemStatus::success, std::nullopt};
    return {SecretItemStatus::success, it->second};
  }

  std::int32_t addItem(std::string_view service, std::string_view account,
                       std::string_view data) override {
    std::lock_guard guard(mutex_);
    ++addCalls;
    if (addStatus) return *addStatus;
    if (!items_.emplace(key(service, account), std::string(data)).second) {
      return SecretItemStatus::duplicateItem;
    }
    return SecretItemStatus::success;
  }

  std::int32_t deleteItem(std::string_view service, std::string_view account) override {
    std::lock_guard guard(mutex_);
    return items_.erase(key(service, account)) ? SecretItemStatus::success
                                               : SecretItemStatus::itemNotFound;
  }

  std::optional<std::string> item(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  std::size_t itemCount() {
    std::lock_guard guard(mutex_);
    return items_.size();
  }

  // Failure switches, read on every call.
  std::optional<std::int32_t> copyStatus;
  std::optional<std::int32_t> addStatus;
  bool copyReturnsNoData = false;
  int addCalls = 0;

 private:
  static std::pair<std::string, std::string> key(std::string_view service,
                                                 std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace quillane
