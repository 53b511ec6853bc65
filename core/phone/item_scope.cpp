/*
 * Decides access to items by name prefix and class. may_access_item holds the rules; the functions
 * that take ids look them up in the vault's index and pass the entry on, so an answer holds only
 * for the index as it was at the call. may_use_cache_item is a separate check on a name alone.
 */
#include "phone/item_scope.hpp"

#include "wallet/hostcache.hpp"

namespace orva::core {

namespace {
constexpr std::string_view kPhonePrefix = "phone/";
constexpr std::string_view kCachePrefix = "cache/";
constexpr std::string_view kWalletPrefix = "wallet/";
constexpr std::uint8_t kGuestClassLimit = 2;  // guests see classes 0 and 1
}  // namespace

SessionScope session_scope(bool remote, bool guest, const PublicKey32& link_key) {
    return {remote, guest, host_cache_item_name(link_key)};
}

bool may_access_item(const SessionScope& scope, const std::optional<ScopedItem>& item) {
    if (!item || item->name.empty()) return !scope.guest;
    if (scope.remote && item->name.starts_with(kPhonePrefix)) return false;
    // Guests are decided here and never reach the cache rule below, so even their own host-cache
    // item is refused.
    if (scope.guest) return item->name.starts_with(kWalletPrefix) && item->item_class < kGuestClassLimit;
    if (scope.remote && item->name.starts_with(kCachePrefix)) return item->name == scope.own_cache_item;
    return true;
}

bool may_use_cache_item(const SessionScope& scope, std::string_view name) {
    // True for another prefix means only that the cache rule does not apply; a "phone/" name
    // passes here too.
    if (!scope.remote || !name.starts_with(kCachePrefix)) return true;
    return !scope.guest && name == scope.own_cache_item;
}

bool may_access_item_id(const Vault& vault, const SessionScope& scope, std::uint32_t id) {
    auto entry = vault.index.find(id);
    if (entry == vault.index.end()) return may_access_item(scope, std::nullopt);
    return may_access_item(scope, ScopedItem{entry->second.name, entry->second.item_class});
}

std::optional<ItemMeta> read_item_meta_in_scope(const Vault& vault, const SessionScope& scope, std::uint32_t id) {
    if (id == 0) return std::nullopt;
    auto entry = vault.index.find(id);
    // Unlike may_access_item_id, an unknown id gives nothing even to a session that is not a
    // guest.
    if (entry == vault.index.end()) return std::nullopt;
    if (!may_access_item(scope, ScopedItem{entry->second.name, entry->second.item_class})) return std::nullopt;
    return ItemMeta{entry->second.name, entry->second.item_class, entry->second.size};
}

std::vector<std::pair<std::uint32_t, ItemClass>> filter_ids_in_scope(
    const Vault& vault, const SessionScope& scope, const std::vector<std::pair<std::uint32_t, ItemClass>>& pairs) {
    std::vector<std::pair<std::uint32_t, ItemClass>> kept;
    for (const auto& pair : pairs) {
        if (pair.first != 0 && may_access_item_id(vault, scope, pair.first)) kept.push_back(pair);
    }
    return kept;
}

}  // namespace orva::core
