#include "item_scope.hpp"

#include <gtest/gtest.h>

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
        std::optional<ScopedItem> item;
        bool local_sees, network_sees, guest_sees;
    };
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

TEST(ItemScope, CacheItemWrites) {
    const SessionScope local{.remote = false, .guest = false, .own_cache_item = ""};
    const SessionScope network{.remote = true, .guest = false, .own_cache_item = kOwnCache};
    const SessionScope guest{.remote = true, .guest = true, .own_cache_item = kOwnCache};
    EXPECT_TRUE(may_use_cache_item(network, kOwnCache));
    EXPECT_FALSE(may_use_cache_item(network, kOtherCache));
    EXPECT_FALSE(may_use_cache_item(guest, kOwnCache));
    EXPECT_TRUE(may_use_cache_item(local, kOtherCache));
    EXPECT_TRUE(may_use_cache_item(guest, "wallet/bookmarks"));
}
