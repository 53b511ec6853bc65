/*
 * Turns the owner's choice into the response for the computer: a creation reads the passkey list,
 * extends it, writes it back and saves, a sign-in only reads, and an error in either becomes a
 * failure response instead of reaching the caller.
 */
#include "phone/passkey_answers.hpp"

#include "phone/phone_items.hpp"

namespace orva::core {

namespace {

PasskeyOutcome failed(std::uint8_t status, std::uint8_t kind) { return {failed_passkey_response(status, kind), {}}; }

PasskeyOutcome create(Vault& vault, const WalletKey& key, const PasskeyRequestRecord& request, std::uint64_t now) {
    // The lambda gives `ORVA_TRY` a function to leave, so a failure at any step arrives at the one
    // undo path below.
    auto made = [&]() -> Result<PasskeyOutcome> {
        auto [list, item_id] = ORVA_TRY(read_passkey_list(vault, key));
        auto [new_list, response] = ORVA_TRY(make_credential(std::move(list), request, now));
        // An excluded credential leaves before anything is written, and its empty `changed_item`
        // tells the caller that no item changed.
        if (response.status != passkey_status::kDone) return PasskeyOutcome{std::move(response), {}};
        auto stored_id = ORVA_TRY(save_passkey_list(vault, key, new_list, item_id));
        ORVA_TRY(vault_save(vault, key));
        return PasskeyOutcome{std::move(response), stored_id};
    }();
    if (made) return std::move(*made);
    vault_discard_changes(vault);
    return failed(passkey_status::kBadRequest, passkey_kind::kCreate);
}

PasskeyOutcome sign_in(const Vault& vault, const WalletKey& key, const PasskeyRequestRecord& request,
                       std::span<const std::size_t> positions, std::int32_t account) {
    // With two positions, accounts 0 and 1 pass and 2 fails; negative values were already answered
    // as refusals.
    if (static_cast<std::size_t>(account) >= positions.size())
        return failed(passkey_status::kBadRequest, passkey_kind::kGet);
    auto signed_in = [&]() -> Result<PasskeyResponseRecord> {
        auto [list, item_id] = ORVA_TRY(read_passkey_list(vault, key));
        // The positions come from the caller while the list is read afresh here, so
        // `get_assertion` checks again that the position fits the request.
        return get_assertion(list, positions[static_cast<std::size_t>(account)], request);
    }();
    if (!signed_in) return failed(passkey_status::kBadRequest, passkey_kind::kGet);
    return {std::move(*signed_in), {}};
}

}  // namespace

PasskeyOutcome complete_passkey_choice(Vault& vault, const WalletKey& key, const PasskeyRequestRecord& request,
                                       std::span<const std::size_t> positions, std::int32_t account,
                                       std::uint64_t now) {
    if (account < 0) return failed(passkey_status::kRefused, request.kind);
    if (request.kind == passkey_kind::kCreate) return create(vault, key, request, now);
    return sign_in(vault, key, request, positions, account);
}

}  // namespace orva::core
