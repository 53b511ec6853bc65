// Which Wallet items one computer's session may see or change. A remote computer never sees the
// phone's own items ("phone/") or another computer's host-cache key ("cache/"); a guest sees only
// the most urgent browser items; the in-process session sees everything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/keys.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// What the scope rules need to know of a session.
struct SessionScope {
    bool remote = true;  // false only for the in-process pipe session
    bool guest = false;
    std::string own_cache_item;  // "cache/" and the hex id of this computer's host-cache item
};

/// The scope of a session with the computer whose static link key is `link_key`.
SessionScope session_scope(bool remote, bool guest, const PublicKey32& link_key);

/// An index entry as the scope rules see it.
struct ScopedItem {
    std::string_view name;
    std::uint8_t item_class = 0;
};

/// Whether the session may see or change the item, given its index entry or none when the id is
/// not in the index. An unknown id or an empty name is allowed except to a guest.
bool may_access_item(const SessionScope& scope, const std::optional<ScopedItem>& item);

/// Whether the session may write an item of this name: a remote session writes a "cache/" name
/// only when it is not a guest and the name is its own host-cache item.
bool may_use_cache_item(const SessionScope& scope, std::string_view name);

/// What a session may learn of an item it may see.
struct ItemMeta {
    std::string name;
    ItemClass item_class = 0;
    std::uint64_t size = 0;
};

/// The item's name, class and size when it is in the index, is not the host state (id 0) and the
/// session may see it; none otherwise.
std::optional<ItemMeta> read_item_meta_in_scope(const Vault& vault, const SessionScope& scope, std::uint32_t id);

/// Whether the session may see or change the item with this id, as the index holds it now.
bool may_access_item_id(const Vault& vault, const SessionScope& scope, std::uint32_t id);

/// The (id, class) pairs, in their order, that are not the host state and that the session may
/// see: the initial push.
std::vector<std::pair<std::uint32_t, ItemClass>> filter_ids_in_scope(
    const Vault& vault, const SessionScope& scope, const std::vector<std::pair<std::uint32_t, ItemClass>>& pairs);

}  // namespace orva::core
