/*
 * Drives complete_passkey_choice against an in-memory vault and checks both the response it
 * returns and what is left in the vault. A creation appends to the stored list, saves the vault
 * and names the changed item, while a sign-in or a failure names none. The fixture's stored()
 * reads the list back through the vault key, so the size and field checks look at stored data and
 * not at the returned outcome. The save counter shows whether a save took place.
 */
#include "phone/passkey_answers.hpp"

#include <gtest/gtest.h>

#include "phone/phone_items.hpp"

using namespace orva::core;

namespace {

PasskeyRequestRecord create_request(std::string rp_id, std::string user, std::vector<Bytes> excluded = {}) {
    PasskeyRequestRecord request;
    request.kind = passkey_kind::kCreate;
    request.rp_id = std::move(rp_id);
    request.user_handle = {7};
    request.user_name = std::move(user);
    request.credential_ids = std::move(excluded);
    return request;
}

PasskeyRequestRecord get_request(std::string rp_id) {
    PasskeyRequestRecord request;
    request.kind = passkey_kind::kGet;
    request.rp_id = std::move(rp_id);
    request.client_data_hash.fill(5);
    return request;
}

struct PasskeyWallet : ::testing::Test {
    Vault vault = vault_new_in_memory();
    WalletKey key = random_key32();

    // A creation has no accounts to pick from, so it passes no positions and choice 0. The last
    // argument is the creation time: the 42 comes back in the stored passkey's created field.
    PasskeyOutcome create(const PasskeyRequestRecord& request) {
        return complete_passkey_choice(vault, key, request, {}, 0, 42);
    }
    // Dereferences the result unchecked, so call it only while the stored list can be read.
    PasskeyList stored() { return read_passkey_list(vault, key)->first; }
};

}  // namespace

TEST_F(PasskeyWallet, CreationIsStoredAndSaved) {
    auto outcome = create(create_request("example.com", "ana"));
    EXPECT_EQ(outcome.response.status, passkey_status::kDone);
    ASSERT_TRUE(outcome.changed_item);
    // The test never saves, so a counter of 1 means the creation itself saved once.
    EXPECT_EQ(vault.save_counter, 1u);
    EXPECT_EQ(vault.index.at(*outcome.changed_item).name, "phone/passkeys");
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].credential_id, outcome.response.credential_id);
    EXPECT_EQ(stored()[0].created, 42u);

    auto second = create(create_request("example.com", "bo"));
    EXPECT_EQ(second.changed_item, outcome.changed_item) << "the list keeps its item";
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(PasskeyWallet, ExcludedCredentialStoresNothing) {
    auto first = create(create_request("example.com", "ana"));
    // The response holds a fixed-size id, but exclusion lists hold byte strings of any length,
    // hence the copy.
    Bytes id(first.response.credential_id.begin(), first.response.credential_id.end());
    auto counter = vault.save_counter;
    auto again = create(create_request("example.com", "ana", {id}));
    EXPECT_EQ(again.response.status, passkey_status::kAlreadyRegistered);
    EXPECT_FALSE(again.changed_item);
    EXPECT_EQ(vault.save_counter, counter);
    // Another site's exclusion of the same id does not count.
    EXPECT_EQ(create(create_request("other.org", "ana", {id})).response.status, passkey_status::kDone);
}

TEST_F(PasskeyWallet, TheFiveHundredAndFirstIsRefusedAndTheListKept) {
    PasskeyList full;
    auto made = make_credential({}, create_request("example.com", "ana"), 1);
    ASSERT_TRUE(made);
    // Copies of one passkey fill the list without making 500 keys; nothing here rejects repeated
    // ids.
    for (int i = 0; i < 500; ++i) full.push_back(made->first[0]);
    auto id = save_passkey_list(vault, key, full, 0);
    ASSERT_TRUE(id);
    // Saved before the counter is read, so an equal counter later means the refused creation saved
    // nothing.
    ASSERT_TRUE(vault_save(vault, key));
    auto counter = vault.save_counter;

    auto outcome = create(create_request("example.com", "one too many"));
    EXPECT_EQ(outcome.response.status, passkey_status::kBadRequest);
    EXPECT_EQ(outcome.response.kind, passkey_kind::kCreate);
    EXPECT_FALSE(outcome.changed_item);
    EXPECT_EQ(vault.save_counter, counter);
    EXPECT_EQ(stored().size(), 500u);
}

TEST_F(PasskeyWallet, SignInUsesTheChosenMatchingPasskey) {
    create(create_request("example.com", "first"));
    // Puts another site's passkey between the two matches. The matching list positions are then 0
    // and 2, so choice 1 must be looked up in positions; used directly on the list it would pick
    // other.org.
    create(create_request("other.org", "elsewhere"));
    auto second = create(create_request("example.com", "second"));
    auto request = get_request("example.com");
    auto positions = matching_passkeys(stored(), request.rp_id, request.credential_ids);
    ASSERT_EQ(positions.size(), 2u);

    auto outcome = complete_passkey_choice(vault, key, request, positions, 1, 0);
    EXPECT_EQ(outcome.response.status, passkey_status::kDone);
    EXPECT_EQ(outcome.response.kind, passkey_kind::kGet);
    EXPECT_EQ(outcome.response.credential_id, second.response.credential_id);
    EXPECT_FALSE(outcome.changed_item);

    // Two positions allow choices 0 and 1, so 2 is the first one out of range.
    auto beyond = complete_passkey_choice(vault, key, request, positions, 2, 0);
    EXPECT_EQ(beyond.response.status, passkey_status::kBadRequest);
    EXPECT_EQ(beyond.response.kind, passkey_kind::kGet);
    EXPECT_EQ(beyond.response.credential_id, CredentialId{});
}

TEST_F(PasskeyWallet, RefusalAndUnreadableList) {
    // A negative choice is the owner saying no, and is reported as kRefused and not as
    // kBadRequest.
    auto refused = complete_passkey_choice(vault, key, get_request("example.com"), {}, -1, 0);
    EXPECT_EQ(refused.response.status, passkey_status::kRefused);
    EXPECT_EQ(refused.response.kind, passkey_kind::kGet);
    EXPECT_TRUE(refused.response.data.empty() && refused.response.signature.empty());

    // The start is right, but the next two bytes, a space and 'd', read as a count of 0x2064 =
    // 8292, far over the limit of 500.
    ASSERT_TRUE(vault_put(vault, key, 9, kPasskeyListClass, "phone/passkeys", to_bytes("ORPA1 damaged")));
    ASSERT_TRUE(vault_save(vault, key));
    auto outcome = create(create_request("example.com", "ana"));
    // An unreadable list fails the creation; it is not treated as empty and replaced.
    EXPECT_EQ(outcome.response.status, passkey_status::kBadRequest);
    EXPECT_FALSE(outcome.changed_item);
    // Makes choice 0 valid, so the failure has to come from the list.
    const std::size_t positions[] = {0};
    EXPECT_EQ(complete_passkey_choice(vault, key, get_request("example.com"), positions, 0, 0).response.status,
              passkey_status::kBadRequest);
}
