// The phone's answer to a passkey request once the owner has chosen: a new passkey stored in the
// Wallet, or a sign-in with a stored one. The caller holds the Wallet lock for the whole call, so
// two sessions never interleave changes to the passkey list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "link/passkey_records.hpp"
#include "phone/passkeys.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// The response to send, and the id of the "phone/passkeys" item when it was changed and saved
/// (the other sessions are then told).
struct PasskeyOutcome {
    PasskeyResponseRecord response;
    std::optional<std::uint32_t> changed_item;
};

/// Answers `request` with the owner's choice: a negative account refuses (status 1). A creation
/// makes the passkey, stores the list and saves the Wallet (status 0), or finds an excluded
/// credential (status 3, nothing stored). A sign-in signs with the `account`-th of the request's
/// matching `positions`. Any failure answers status 4, the Wallet's unsaved changes undone.
PasskeyOutcome complete_passkey_choice(Vault& vault, const WalletKey& key, const PasskeyRequestRecord& request,
                                       std::span<const std::size_t> positions, std::int32_t account, std::uint64_t now);

}  // namespace orva::core
