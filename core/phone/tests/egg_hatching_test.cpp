/*
 * Tests the opening of eggs, journal entries sealed and signed by a browser and applied later by
 * the phone. The fixture attaches the sealing browser an hour before a fixed present, then seals
 * entries to the Wallet's public key and hatches them at that time. One test follows sequences and
 * repeats, the other runs through the grounds for refusal and checks that none of them saves the
 * Wallet.
 */
#include "phone/egg_hatching.hpp"

#include <gtest/gtest.h>

#include "link/eggs.hpp"
#include "phone/phone_items.hpp"

using namespace orva::core;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

JournalEntry put(std::uint64_t sequence, std::string_view name, std::uint8_t item_class = 0) {
    JournalEntry entry;
    entry.sequence = sequence;
    entry.item_class = item_class;
    entry.name = SecretString(name);
    entry.payload = to_secret(as_bytes("egg content"));
    return entry;
}

struct Hatching : ::testing::Test {
    Vault vault = vault_new_in_memory();
    WalletKey key = random_key32();
    DeviceIdentity sealer = new_device_identity();
    PublicKey32 link_key{1};
    SessionScope network = session_scope(true, false, link_key);

    void SetUp() override {
        // Stores the sealer's device id and signing key, so its eggs come from a known browser.
        ASSERT_TRUE(attach_browser(vault, key, kNow - 3600, false, PublicKey32{8}, sealer.device_id,
                                   sealer.signing_key.public_key));
    }
    Bytes egg(const JournalEntry& entry, const DeviceIdentity& by, std::uint64_t issued = kNow - 60) {
        // The lifetime is 3600 seconds: an egg issued at kNow - 60 has 3540 left, one issued at
        // kNow - 7200 ran out an hour ago.
        auto sealed = seal_entry_as_egg(entry, wallet_x25519_public(key), by, 3600, issued);
        EXPECT_TRUE(sealed);
        return *sealed;
    }
    HatchResult hatch(ByteView bytes, const SessionScope& scope) {
        auto result = hatch_egg(vault, key, scope, bytes, kNow);
        EXPECT_TRUE(result) << result.error().debug();
        return result.value_or(HatchResult{});
    }
};

}  // namespace

TEST_F(Hatching, AppliesOnceEvenWhenSequencesAreSkipped) {
    auto first = hatch(egg(put(4, "wallet/tabs"), sealer), network);
    EXPECT_EQ(first.status, kCrumbApplied);
    ASSERT_NE(first.item_id, 0u);
    EXPECT_EQ(as_text(vault_read(vault, key, first.item_id)->data), "egg content");
    auto again = hatch(egg(put(4, "wallet/tabs"), sealer), network);
    EXPECT_EQ(again.status, kCrumbNotNewer);
    EXPECT_EQ(again.item_id, first.item_id);
    // Sequence 2 was skipped, not applied, yet it lies below 4 and can no longer be hatched.
    EXPECT_EQ(hatch(egg(put(2, "wallet/tabs"), sealer), network).status, kCrumbNotNewer);
}

TEST_F(Hatching, RefusalsChangeNothing) {
    auto counter = vault.save_counter;
    // A sound identity that was not attached to this Wallet.
    auto stranger = new_device_identity();
    auto tampered = egg(put(1, "wallet/tabs"), sealer);
    // Changed after sealing, so the bytes no longer match what was signed.
    tampered.back() ^= 1;
    struct Case {
        const char* what;
        Bytes bytes;
        SessionScope scope;
    };
    // The eggs all carry sequence 1 at most, and a refusal does not use it up: the last egg of the
    // test has sequence 1 too and is applied.
    const Case cases[] = {
        {"a guest session", egg(put(1, "wallet/tabs"), sealer), session_scope(true, true, link_key)},
        {"an unknown browser", egg(put(1, "wallet/tabs"), stranger), network},
        {"a bad signature", tampered, network},
        {"expired", egg(put(1, "wallet/tabs"), sealer, kNow - 7200), network},
        {"a phone item from a remote session", egg(put(1, "phone/passkeys", 2), sealer), network},
        {"too short", Bytes(100, 0), network},
    };
    for (const auto& c : cases) {
        auto result = hatch(c.bytes, c.scope);
        EXPECT_EQ(result.status, kCrumbRefused) << c.what;
        EXPECT_EQ(result.item_id, 0u) << c.what;
    }
    EXPECT_EQ(vault.save_counter, counter);
    // The same phone item over the in-process pipe is applied.
    EXPECT_EQ(hatch(egg(put(1, "phone/notes"), sealer), session_scope(false, false, link_key)).status, kCrumbApplied);
}
