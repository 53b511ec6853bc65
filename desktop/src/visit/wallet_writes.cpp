/*
 * Records puts and deletes of Wallet items and keeps the egg figures in step with the clutch. A
 * change goes into the session while the link is live; after an approval but without a live link
 * it is appended to the Outbox journal, and the Outbox is then offered for sealing. By either path
 * its sequence enters `awaiting_ack`, which the item handlers search by name. The code here reads
 * and appends the journal under the Outbox mutex, and `sealed_changes` tells which sequences
 * already have an egg.
 */
#include "visit/wallet_writes.hpp"

#include <chrono>
#include <mutex>

#include "visit/egg_sealing.hpp"
#include "app/state_push.hpp"
#include "app/unix_time.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

WalletWriteResult record(AppState& state, bool is_delete, std::uint32_t item_id, std::uint8_t item_class,
                         std::string_view name, core::ByteView payload) {
    // The error is a placeholder: both recording branches overwrite it, and the branch without an
    // approval returns before it is read.
    core::Result<std::uint64_t> sequence = std::unexpected(core::CoreError::io());
    bool live = state.visit.session && state.visit.link_state == LinkState::Live;
    if (live) {
        sequence = is_delete ? core::record_delete(*state.visit.session, item_id)
                             : core::record_put(*state.visit.session, item_id, item_class, name, payload);
    } else if (!state.visit.approved_at) {
        // No visit to keep the change for.
        return {};
    } else {
        // The link is lost, or a reconnection is under way and not approved yet: the change
        // waits in the Outbox for the next session, sealed as an egg meanwhile.
        std::lock_guard lock(state.visit.outbox->mutex);
        // A delete is journalled by its id alone, with class 0, no name and no payload; the name
        // is still kept in `awaiting_ack` below. The lock ends with this block, so sealing starts
        // without it.
        sequence = core::journal_append(state.visit.outbox->journal, is_delete, item_id, is_delete ? 0 : item_class,
                                        is_delete ? std::string_view() : name, is_delete ? core::ByteView() : payload);
    }
    if (!sequence) {
        note_core_error(state, sequence.error());
        return {};
    }
    state.visit.awaiting_ack[*sequence] = std::string(name);
    // Sealing comes before the result is built, because `seal_eggs` is what adds the new sequence
    // to `sealed_changes`, where the next line looks it up.
    if (!live) seal_eggs(state);
    return {true, *sequence, state.visit.sealed_changes.contains(*sequence)};
}

}  // namespace

WalletWriteResult wallet_write(AppState& state, std::uint32_t item_id, std::uint8_t item_class, std::string_view name,
                               core::ByteView payload) {
    return record(state, false, item_id, item_class, name, payload);
}

WalletWriteResult wallet_delete(AppState& state, std::uint32_t item_id, std::string_view name) {
    return record(state, true, item_id, 0, name, {});
}

WalletWriter session_wallet_writer() {
    WalletWriter writer;
    writer.put = [](AppState& state, std::uint32_t item_id, std::uint8_t item_class, std::string_view name,
                    core::ByteView payload) -> std::optional<RecordedWrite> {
        // Taken before the write with the same condition as in `record`, so that the route
        // reported names the branch the write went through.
        bool live = state.visit.session && state.visit.link_state == LinkState::Live;
        auto result = wallet_write(state, item_id, item_class, name, payload);
        if (!result.written) return std::nullopt;
        auto route = live ? WriteRoute::Sent : result.sealed ? WriteRoute::Sealed : WriteRoute::Kept;
        return RecordedWrite{result.sequence, route};
    };
    writer.awaiting = [](const AppState& state, std::string_view name) {
        // The entries are keyed by sequence, so one name can occur several times; it counts as
        // awaiting until the last of them is gone.
        for (const auto& [sequence, waiting] : state.visit.awaiting_ack)
            if (waiting == name) return true;
        return false;
    };
    return writer;
}

std::size_t pending_change_count(const AppState& state) {
    std::lock_guard lock(state.visit.outbox->mutex);
    return state.visit.outbox->journal.entries.size();
}

std::size_t unsealed_change_count(const AppState& state) {
    std::lock_guard lock(state.visit.outbox->mutex);
    std::size_t unsealed = 0;
    for (const auto& entry : state.visit.outbox->journal.entries)
        if (!state.visit.sealed_changes.contains(entry.first)) unsealed += 1;
    return unsealed;
}

void seal_eggs(AppState& state) {
    EggSealingContext context;
    context.egg_key = state.visit.egg_key;
    context.clutch = state.eggs.clutch ? &*state.eggs.clutch : nullptr;
    context.strict_mode = state.phone.strict_mode;
    context.guest_visit = state.visit.guest_until.has_value();
    context.egg_hours = state.visit.egg_hours;
    context.now = unix_now();
    auto sealed = seal_outbox_as_eggs(*state.visit.outbox, state.visit.sealed_changes, state.visit.device_identity,
                                      context);
    // Merged before the failure is looked at, so changes sealed in a run that also failed still
    // count as sealed.
    state.visit.sealed_changes.insert(sealed.sealed.begin(), sealed.sealed.end());
    if (sealed.failure) {
        note_error(state, ShownText(UiText::problem_egg_not_sealed, {failure_value(*sealed.failure)}));
        ui_toast(state, UiText::eggs_clutch_full);
    }
    refresh_egg_stats(state);
}

void expire_eggs(AppState& state) {
    state.eggs.last_egg_sweep = state.now();
    if (!state.eggs.clutch) {
        state.eggs.egg_count = 0;
        state.eggs.first_egg_expiry.reset();
        return;
    }
    auto wiped = prune_crumbs(*state.eggs.clutch, unix_now());
    if (wiped > 0) ui_toast(state, {UiText::eggs_expired, {std::to_string(wiped)}});
    refresh_egg_stats(state);
}

void refresh_egg_stats(AppState& state) {
    state.eggs.egg_count = 0;
    state.eggs.first_egg_expiry.reset();
    if (!state.eggs.clutch) return;
    auto eggs = list_crumbs(*state.eggs.clutch);
    state.eggs.egg_count = eggs.size();
    // Taking the front entry as the first expiry relies on `list_crumbs` returning the eggs with
    // the earliest expiry first.
    if (!eggs.empty()) state.eggs.first_egg_expiry = eggs.front().expires;
}

}  // namespace orva::desktop
