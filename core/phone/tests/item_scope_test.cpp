/*
 * Checks which vault items a local, a network and a guest session may reach. The first test asks
 * the rule directly with made-up items, the second applies it to the index of an in-memory vault,
 * and the third covers the check for cache names. In the second test each scope comes from
 * session_scope, which takes the remote flag, the guest flag and the link key that picks the
 * session's own cache item.
 */
#include "phone/item_scope.hpp"

#include <gtest/gtest.h>

#include "wallet/hostcache.hpp"

using namespace orva::core;

namespace {
const char* const kOwnCache = "cache/00112233445566778899aabbccddeeff";
const char* const kOtherCache = "cache/ffeeddccbbaa99887766554433221100";
}  // namespace

// Session kind x item x operation: what each kind of session may see and write.
TEST(ItemScope, SessionKindByItem) {
    const SessionScope local{.remote = false, .guest = false, .own_cache_item = ""};
    const SessionScope network{.remote = true, .guest = false, .own_cache_item = kOwnCache};
    const SessionScope guest{.remote = true, .guest = true, .own_cache_item = kOwnCache};
    struct Case {
        // An empty optional stands for an id the index does not hold.
        std::optional<ScopedItem> item;
        bool local_sees, network_sees, guest_sees;
    };
    // The class number alone does not decide: wallet/history and phone/passkeys are both class 2,
    // and the two caches are both class 4, yet a network session is treated differently for each
    // pair. The name has to be looked at as well.
    const Case cases[] = {
        {ScopedItem{"wallet/logins", 0}, true, true, true},
        {ScopedItem{"wallet/cookies", 1}, true, true, true},
        {ScopedItem{"wallet/history", 2}, true, true, false},
        {ScopedItem{"wallet/notes", 3}, true, true, false},
        {ScopedItem{"briefcase/report.pdf", 5}, true, true, false},
        {ScopedItem{"phone/passkeys", 2}, true, false, false},
        {ScopedItem{"phone/stats", 0}, true, false, false},
        {ScopedItem{kOwnCache, 4}, true, true, false},
        {ScopedItem{kOtherCache, 4}, true, false, false},
        {ScopedItem{"cache/", 4}, true, false, false},
        {ScopedItem{"portable/0011", 5}, true, true, false},
        {ScopedItem{"", 0}, true, true, false},
        {std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        std::string name = c.item ? std::string(c.item->name) : "(absent)";
        EXPECT_EQ(may_access_item(local, c.item), c.local_sees) << "local " << name;
        EXPECT_EQ(may_access_item(network, c.item), c.network_sees) << "network " << name;
        EXPECT_EQ(may_access_item(guest, c.item), c.guest_sees) << "guest " << name;
    }
}

TEST(ItemScope, InitialPushAndLookUpsFollowTheIndex) {
    auto vault = vault_new_in_memory();
    auto key = random_key32();
    PublicKey32 link_key{4};
    // The name comes from the same link key that is later given to session_scope, which makes item
    // 4 the network session's own cache and item 5 somebody else's.
    auto own_cache = host_cache_item_name(link_key);
    auto put = [&](std::uint32_t id, ItemClass item_class, std::string name, std::size_t size) {
        // The ASSERT leaves only this lambda, not the whole test. The parentheses in Bytes(size,
        // 1) matter: they ask for size bytes of value 1, where braces would make a list of two
        // bytes.
        ASSERT_TRUE(vault_put(vault, key, id, item_class, name, Bytes(size, 1)));
    };
    put(0, 0, "host/state", 3);
    put(1, 0, "wallet/logins", 10);
    put(2, 2, "wallet/history", 20);
    put(3, 2, "phone/passkeys", 30);
    put(4, 4, own_cache, 61);
    put(5, 4, "cache/ffeeddccbbaa99887766554433221100", 61);
    put(6, 5, "briefcase/a.pdf", 5);
    auto ids = vault_item_ids(vault);
    // Drops the item classes so the expectations can be plain id lists; the order is kept and is
    // part of the comparison.
    auto ids_of = [](const std::vector<std::pair<std::uint32_t, ItemClass>>& pairs) {
        std::vector<std::uint32_t> out;
        for (const auto& pair : pairs) out.push_back(pair.first);
        return out;
    };
    // Even a local session does not get item 0, the host state. The network session below also
    // loses 3 and 5, and the guest keeps only the logins.
    EXPECT_EQ(ids_of(filter_ids_in_scope(vault, session_scope(false, false, link_key), ids)),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ids_of(filter_ids_in_scope(vault, session_scope(true, false, link_key), ids)),
              (std::vector<std::uint32_t>{1, 2, 4, 6}));
    EXPECT_EQ(ids_of(filter_ids_in_scope(vault, session_scope(true, true, link_key), ids)),
              (std::vector<std::uint32_t>{1}));

    auto network = session_scope(true, false, link_key);
    auto meta = read_item_meta_in_scope(vault, network, 2);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, "wallet/history");
    EXPECT_EQ(meta->item_class, 2);
    // The size reported is that of the content put in, 20 bytes for item 2.
    EXPECT_EQ(meta->size, 20u);
    EXPECT_FALSE(read_item_meta_in_scope(vault, session_scope(false, false, link_key), 0)) << "the host state";
    EXPECT_FALSE(read_item_meta_in_scope(vault, network, 3));
    // Id 77 is not in the vault, so there is nothing to read, although the same session may use
    // that id for a new item. A guest may not do even that.
    EXPECT_FALSE(read_item_meta_in_scope(vault, network, 77));
    EXPECT_TRUE(may_access_item_id(vault, network, 77)) << "a new id may be written";
    EXPECT_FALSE(may_access_item_id(vault, session_scope(true, true, link_key), 77));
    EXPECT_FALSE(may_access_item_id(vault, network, 5));
}

TEST(ItemScope, CacheItemWrites) {
    const SessionScope local{.remote = false, .guest = false, .own_cache_item = ""};
    const SessionScope network{.remote = true, .guest = false, .own_cache_item = kOwnCache};
    const SessionScope guest{.remote = true, .guest = true, .own_cache_item = kOwnCache};
    EXPECT_TRUE(may_use_cache_item(network, kOwnCache));
    EXPECT_FALSE(may_use_cache_item(network, kOtherCache));
    EXPECT_FALSE(may_use_cache_item(guest, kOwnCache));
    EXPECT_TRUE(may_use_cache_item(local, kOtherCache));
    // This check restricts cache names only, so a guest passes it with another kind of name.
    // Passing here does not mean the session may access the item.
    EXPECT_TRUE(may_use_cache_item(guest, "wallet/bookmarks"));
}
