#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillane {

// Status codes of secret item operations. They follow the keychain's numbering, since a
// failure reaches the user as "Keychain operation failed with OSStatus <status>.".
namespace SecretItemStatus {
inline constexpr std::int32_t success = 0;
// No keychain service is reachable on this machine.
inline constexpr std::int32_t notAvailable = -25291;
// An item with the same service and account already exists.
inline constexpr std::int32_t duplicateItem = -25299;
// No item has the service and account asked for.
inline constexpr std::int32_t itemNotFound = -25300;
}  // namespace SecretItemStatus

// The outcome of reading one item: a status, and the item's data when the read returned any.
struct SecretItemQueryResult {
  std::int32_t status = SecretItemStatus::success;
  std::optional<std::string> data;
};

// A small store of secret items in the user's keychain, each named by a service and an account
// ("generic password" items). Items are stored so that only this user can read them, only on
// this device and only while the user's session is unlocked. An implementation guards its own
// state; calls may come from any thread.
class SecretItemStore {
 public:
  virtual ~SecretItemStore() = default;

  // The data of the item with this service and account; `itemNotFound` when there is none.
  virtual SecretItemQueryResult copyItem(std::string_view service, std::string_view account) = 0;
  // Adds an item; `duplicateItem` when one with the same service and account exists.
  virtual std::int32_t addItem(std::string_view service, std::string_view account,
                               std::string_view data) = 0;
  // Removes the item; `itemNotFound` when there was none.
  virtual std::int32_t deleteItem(std::string_view service, std::string_view account) = 0;
};

}  // namespace quillane
