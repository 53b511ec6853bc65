/*
 * Starts, repeats and cancels connections to the phone, and keeps the choices that outlast a
 * single attempt: the relay address, the remembered pairing, strict mode and long codes.
 * Connecting always ends in connect_to_phone, which gets an address or none. The pairing choices
 * live in the shared phone state, and while the pairing is remembered a change of relay address is
 * saved too. Forgetting the phone undoes both the pairing and the local copy that depends on it.
 */
#include "commands/connect_commands.hpp"

#include "phone/pairing_file.hpp"
#include "phone/phone_connect.hpp"
#include "app/state_push.hpp"
#include "visit/wallet_writes.hpp"
#include "base/relay_address.hpp"
#include "commands/sim_commands.hpp"
#include "visit/host_cache_copy.hpp"

namespace orva::desktop {

namespace {
// Only the exact text "1" turns a setting on; an empty argument or "true" turns it off.
bool is_on(const std::string& argument) { return argument == "1"; }
}  // namespace

void command_connect(AppState& state, const std::string& argument, LoopControl&) {
    auto address = parse_phone_address(argument);
    if (!address) {
        ui_toast(state, UiText::connecting_bad_address);
        return;
    }
    connect_to_phone(state, address);
}

void command_find_phone(AppState& state, const std::string&, LoopControl&) {
    // Passes no address and sets the last flag, unlike command_reconnect, which leaves that flag
    // at its default even when it has no address.
    connect_to_phone(state, std::nullopt, true);
}

void command_code(AppState& state, const std::string& argument, LoopControl&) { show_connection_code(state, argument); }

void command_relay_url(AppState& state, const std::string& argument, LoopControl&) {
    // The check runs on the normalized text, and that same text is stored, so a rejected entry
    // leaves the current relay address unchanged.
    auto server = normalize_relay_server(argument);
    if (!core::is_relay_address(server)) {
        note_error(state, ShownText(UiText::problem_unknown_command));
        return;
    }
    state.phone.relay_url = std::move(server);
    if (state.phone.remember_pairing) save_remembered_phone(state);
}

void command_reconnect(AppState& state, const std::string&, LoopControl&) {
    std::optional<PhoneAddress> address;
    // A remembered address that no longer parses counts as no address, and the connection is still
    // tried.
    if (state.phone.last_phone_address) address = parse_phone_address(*state.phone.last_phone_address);
    connect_to_phone(state, address);
}

void command_cancel(AppState& state, const std::string&, LoopControl&) {
    // Only an attempt is cancelled: a live session ends by leaving, and a lost link waits for
    // the reconnection or the leave.
    if (state.visit.link_state != LinkState::Connecting && state.visit.link_state != LinkState::Approving) return;
    close_pairing_listener(state);
    withdraw_sim_question(state);
    // Moving the generation on means a number noted during the cancelled attempt no longer equals
    // the current one.
    state.phone.link_generation += 1;
    state.visit.session.reset();
    // An attempt made after an approved visit falls back to Lost, so that visit can still be
    // reconnected or left; a first attempt has no approval time and returns to Anonymous.
    state.visit.link_state = state.visit.approved_at ? LinkState::Lost : LinkState::Anonymous;
    state.visit.comparison_code.reset();
}

void command_remember(AppState& state, const std::string& argument, LoopControl&) {
    if (state.visit.guest_until) {
        ui_toast(state, UiText::pairing_guest);
        return;
    }
    if (state.has_session()) {
        ui_toast(state, UiText::pairing_in_session);
        return;
    }
    if (is_on(argument)) {
        state.phone.remember_pairing = true;
        // Without a pinned phone there is nothing to save yet, so only the wish is kept and the
        // toast says so.
        if (!state.phone.pinned_phone_key)
            ui_toast(state, UiText::pairing_after_pairing);
        else
            save_remembered_phone(state);
        return;
    }
    state.phone.remember_pairing = false;
    delete_pairing_file(state.phone.pairing_path);
    // The local copy goes with the pairing, because enable_local_copy accepts only a remembered
    // one.
    wipe_local_copy(state, true);
    ui_toast(state, UiText::pairing_not_remembered);
}

void command_strict(AppState& state, const std::string& argument, LoopControl&) {
    if (state.visit.guest_until) {
        ui_toast(state, UiText::strict_guest);
        return;
    }
    if (state.has_session()) {
        ui_toast(state, UiText::strict_in_session);
        return;
    }
    // Held in the state only; unlike the relay address, it is not saved here.
    state.phone.strict_mode = is_on(argument);
    ui_toast(state, state.phone.strict_mode ? UiText::strict_on : UiText::strict_off);
}

void command_long_code(AppState& state, const std::string& argument, LoopControl&) {
    state.phone.long_codes = is_on(argument);
}

void command_forget_phone(AppState& state, const std::string&, LoopControl&) { forget_phone(state); }

void forget_phone(AppState& state) {
    // The phone's key for a saved copy of this computer goes too (recorded for the phone, or
    // kept and sealed while the link is down).
    auto& cache_key = state.visit.items.id(WalletItem::HostCacheKey);
    // An id of 0 is skipped, and the id is cleared only once the deletion is recorded, so a failed
    // one still leaves the item known. This runs before the pinned key and the link identity are
    // replaced below.
    if (cache_key && *cache_key != 0 && wallet_delete(state, *cache_key, "cache/").written) cache_key.reset();
    wipe_local_copy(state, false);
    state.phone.pinned_phone_key.reset();
    state.visit.live_phone_key.reset();
    state.visit.phone_recognized = false;
    state.phone.phone_mismatch = false;
    if (state.phone.remember_pairing) {
        delete_pairing_file(state.phone.pairing_path);
        state.phone.remember_pairing = false;
    }
    // The identity is replaced as a whole and never edited, so code still holding the old shared
    // pointer keeps a consistent key pair until it lets go.
    if (auto identity = core::new_link_identity())
        state.phone.link_identity = std::make_shared<const core::LinkIdentity>(std::move(*identity));
    ui_toast(state, UiText::pairing_forgotten);
}

void request_session_close(AppState& state) {
    // May be called repeatedly: it does nothing until a close has started and the cookie read is
    // over, and close_sent stops a second request. A call made while cookies are pending sends
    // nothing, so another must follow once they have arrived.
    if (!state.visit.close_started_at || state.visit.close_sent || !state.visit.session ||
        state.visit.cookie_read_pending)
        return;
    core::close_when_done(*state.visit.session);
    state.visit.close_sent = true;
}

}  // namespace orva::desktop
