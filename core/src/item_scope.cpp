#include "item_scope.hpp"

namespace orva::core {

namespace {
constexpr std::string_view kPhonePrefix = "phone/";
constexpr std::string_view kCachePrefix = "cache/";
constexpr std::string_view kWalletPrefix = "wallet/";
constexpr std::uint8_t kGuestClassLimit = 2;  // guests see classes 0 and 1
}  // namespace

bool may_access_item(const SessionScope& scope, const std::optional<ScopedItem>& item) {
    if (!item || item->name.empty()) return !scope.guest;
    if (scope.remote && item->name.starts_with(kPhonePrefix)) return false;
    if (scope.guest) return item->name.starts_with(kWalletPrefix) && item->item_class < kGuestClassLimit;
    if (scope.remote && item->name.starts_with(kCachePrefix)) return item->name == scope.own_cache_item;
    return true;
}

bool may_use_cache_item(const SessionScope& scope, std::string_view name) {
    if (!scope.remote || !name.starts_with(kCachePrefix)) return true;
    return !scope.guest && name == scope.own_cache_item;
}

}  // namespace orva::core
