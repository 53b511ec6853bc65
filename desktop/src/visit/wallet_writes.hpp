// Wallet writes: every change the owner makes goes to the phone at once while the link is live,
// waits in the Outbox while it is lost, and is then sealed as an egg into the clutch.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/secret.hpp"
#include "app/state.hpp"

namespace orva::desktop {

/// What a write did: `written` when the change was recorded (sent, or kept for the phone), then
/// `sequence` names it.
struct WalletWriteResult {
    bool written = false;
    std::uint64_t sequence = 0;
    /// Lost link only: the change also has an egg in the clutch (else it is kept in memory).
    bool sealed = false;
};

/// Records a put of the item (id 0 asks the phone to create it). With a session: pushed as soon
/// as the phone has approved. Without one after an approval (the link lost, or a reconnection
/// still on its way): kept in the Outbox and sealed as an egg. Otherwise, or when the journal
/// refuses it (the refusal goes to the error ring), not written.
WalletWriteResult wallet_write(AppState& state, std::uint32_t item_id, std::uint8_t item_class, std::string_view name,
                               core::ByteView payload);

/// Records a delete of the item, with the same rules as `wallet_write`; item 0 is refused.
WalletWriteResult wallet_delete(AppState& state, std::uint32_t item_id, std::string_view name);

/// The write routine as the item handlers take it: `wallet_write`, and whether a change of the
/// named item still waits for the phone's acknowledgement.
WalletWriter session_wallet_writer();

/// The number of changes in the Outbox not yet acknowledged by the phone.
std::size_t pending_change_count(const AppState& state);

/// The number of those changes that have no egg in the clutch: they go if the Outbox goes.
std::size_t unsealed_change_count(const AppState& state);

/// Seals every change of the Outbox that has no egg yet into the clutch (not in strict mode, not
/// in a guest visit, not without a Wallet key or a clutch); a failure is noted and shown.
void seal_eggs(AppState& state);

/// Wipes the eggs whose lifetime is over, says how many went, and refreshes the egg figures.
void expire_eggs(AppState& state);

/// The egg count and the first expiry, from the clutch as it is now.
void refresh_egg_stats(AppState& state);

}  // namespace orva::desktop
