/*
 * Turns the phone session's events into changes of the visit's state, page scripts and toasts.
 * Events are drained one at a time and sent to a handler by type. A connection makes the visit
 * live, settles changes the phone already applied and offers stored eggs; an end or a lost link
 * drops the session, fails what waited on it, and either resets the visit or leaves it to be
 * resumed. Sequence numbers and delivery ids kept in the visit tie each answer to what was sent.
 * Handlers may destroy the session, so the drain loop checks it before each event.
 */
#include "visit/session_events.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/lifecycle.hpp"
#include "visit/briefcase_reads.hpp"
#include "visit/page_cookies.hpp"
#include "phone/phone_connect.hpp"
#include "phone/portable_visit.hpp"
#include "app/state_push.hpp"
#include "visit/host_cache_copy.hpp"
#include "visit/page_passkeys.hpp"
#include "visit/step_up.hpp"
#include "visit/wallet_writes.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace ev = core::session_event;

namespace {

/// "1.5 s" for 1,534 ms, "under 0.1 s" below 100 ms.
std::string duration_text(std::uint64_t ms) {
    // Tenths are cut, not rounded: 1,534 ms gives 1 and 534 / 100 = 5, so "1.5 s", and 1,999 ms
    // gives "1.9 s".
    if (ms < 100) return "under 0.1 s";
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%llu s", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000 / 100));
    return text;
}

void on_connected(AppState& state, ev::Connected& e) {
    // Must be set before `deliver_eggs` at the end, which returns at once without a key.
    state.visit.egg_key = e.wallet_key;
    // Changes the phone applied in an earlier session whose acknowledgement was lost with the
    // link: the phone will never acknowledge them again, so they are no longer pending. A
    // creation among them takes its item's id from what the phone pushes under that name.
    for (auto it = state.visit.awaiting_ack.begin();
         it != state.visit.awaiting_ack.end() && it->first <= e.last_sequence;) {
        // The loop relies on ascending sequence numbers and stops at the first one past
        // `last_sequence`: with 3, 5 and 8 waiting and a last of 5, the first two are settled and
        // 8 stays pending. The item id is passed as 0 because the acknowledgement that carried it
        // never came.
        note_write_acknowledged(state.visit.items, it->first, 0);
        note_briefcase_acknowledged(state, it->first, 0, it->second);
        state.visit.changes_saved += 1;
        it = state.visit.awaiting_ack.erase(it);
    }
    // Set only when no end time exists yet, so a reconnection does not lengthen the guest's 30
    // minutes.
    if (e.guest && !state.visit.guest_until) state.visit.guest_until = state.now() + std::chrono::seconds(1800);
    // A Portable drive's service is not the owner's phone: its key is never pinned.
    if (!state.phone.pinned_phone_key && state.visit.live_phone_key && !state.visit.portable) {
        state.phone.pinned_phone_key = state.visit.live_phone_key;
        state.visit.live_phone_key.reset();
        // A guest visit pins the key in memory but does not save the pairing.
        if (!state.visit.guest_until && state.phone.remember_pairing) save_remembered_phone(state);
    }
    // Read before `approved_at` is set below; afterwards a first approval and a reconnection would
    // look the same.
    bool first_approval = !state.visit.approved_at;
    state.visit.link_state = LinkState::Live;
    state.visit.comparison_code.reset();
    state.visit.approved_at = state.now();
    state.visit.approval_arrived = e.arrived;
    // Arrival times are measured from this approval, so those of an earlier connection are dropped
    // and the Wallet counts as not ready until its classes arrive again.
    state.visit.class_arrivals.clear();
    state.visit.wallet_ready = false;
    // Only the first approval forgets the anonymous cookies and blanks the address. A failure to
    // forget them is noted and the approval goes on.
    if (first_approval) {
        if (state.views.page_view)
            if (auto forgot = forget_anonymous_cookies(*state.views.page_view); !forgot)
                note_error(state, ShownText(UiText::problem_anonymous_cookies, {forgot.error()}));
        state.visit.url = "about:blank";
    }
    state.notice.reset();
    state.notice_parts.clear();
    ui_toast(state, state.visit.guest_until ? UiText::visit_guest_started : UiText::visit_approved);
    // The owner starts a visit at Home, where the Wallet's bookmarks arrive; a reconnection goes
    // back to the page that was open.
    ui_eval(state, first_approval ? "orva.home()" : "orva.close()");
    deliver_eggs(state);
}

void on_class_done(AppState& state, const ev::ClassDone& e) {
    // Both times were taken on the session's thread as the phone's messages came in, so the
    // figure does not depend on when this loop got round to them.
    std::uint64_t t = 0;
    // Without this test an arrival before the approval would give a negative span, which the
    // unsigned conversion would turn into a huge number; it stays 0 instead.
    if (state.visit.approved_at && e.arrived > state.visit.approval_arrived)
        t = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(e.arrived - state.visit.approval_arrived).count());
    state.visit.class_arrivals.emplace_back(e.item_class, t);
    // 255 marks the end of the whole Wallet; other classes only have their time recorded.
    if (e.item_class != 255) return;
    state.visit.wallet_ready = true;
    // The figure shown is that of the first class to finish, not of the final marker. The list
    // cannot be empty here, as an entry was just added.
    ui_toast(state, {UiText::visit_wallet_ready, {duration_text(state.visit.class_arrivals.front().second)}});
    check_host_cache_key_arrived(state);
}

void on_entry_acked(AppState& state, const ev::EntryAcked& e) {
    // `extract` takes the entry out but keeps its text readable through the node, which the
    // Briefcase note below needs. The node is empty when the sequence was not waiting.
    auto acked = state.visit.awaiting_ack.extract(e.sequence);
    // One already cleared when the phone said it had applied it is not counted twice.
    if (acked) state.visit.changes_saved += 1;
    note_write_acknowledged(state.visit.items, e.sequence, e.item_id);
    note_briefcase_acknowledged(state, e.sequence, e.item_id, acked ? std::string_view(acked.mapped()) : "");
    // This change had also been sealed as a crumb. The phone now holds it, so the crumb is deleted
    // and will not be offered as an egg later.
    if (state.visit.sealed_changes.erase(e.sequence) > 0) {
        if (state.eggs.clutch) delete_crumb(*state.eggs.clutch, state.visit.device_identity.device_id, e.sequence);
        refresh_egg_stats(state);
    }
}

void on_egg_answered(AppState& state, const ev::EggAnswered& e) {
    // `egg_id` is the delivery number given in `deliver_eggs`; the entry turns it back into the
    // device id and sequence that name the crumb. With no entry there is no crumb to delete, but
    // the status is still handled.
    auto flight = state.visit.eggs_in_flight.find(e.egg_id);
    bool known = flight != state.visit.eggs_in_flight.end();
    std::pair<core::DeviceId, std::uint64_t> egg{};
    if (known) {
        egg = flight->second;
        state.visit.eggs_in_flight.erase(flight);
    }
    if (e.status == 0 || e.status == 1) {
        // Applied now or earlier: the egg has done its work.
        if (known && state.eggs.clutch) delete_crumb(*state.eggs.clutch, egg.first, egg.second);
        if (e.status == 0) {
            state.visit.eggs_hatched += 1;
            // Asked for only when the egg was applied just now and the phone named an item.
            if (state.visit.session && e.item_id != 0) core::request_item(*state.visit.session, e.item_id);
        }
    } else {
        // A refusal may be passing (the phone could not read it just now): the egg stays in the
        // clutch until its lifetime ends, so nothing the owner saved goes without a trace.
        note_error(state, ShownText(UiText::problem_egg_refused));
    }
    refresh_egg_stats(state);
    // Waits until no egg is in flight, so a batch ends in one toast with the total instead of one
    // for each egg.
    if (state.visit.eggs_in_flight.empty() && state.visit.eggs_hatched > 0)
        ui_toast(state, {UiText::eggs_hatched, {std::to_string(state.visit.eggs_hatched)}});
}

void on_request_failed(AppState& state, const ev::RequestFailed& e) {
    // Lets a Briefcase read waiting under this id fail instead of waiting for data that will not
    // come.
    fail_briefcase_request(state, e.request_id);
    note_error(state, ShownText(UiText::problem_item_request, {std::to_string(e.code)}));
}

void on_ended(AppState& state, const ev::Ended& e) {
    // The session goes first, then everything that waited for its answers. The pages' passkeys are
    // failed before any reset, while the visit's address is still there to compare with.
    state.visit.session.reset();
    drop_session_reads(state);
    state.visit.step_up_answers.clear();
    fail_page_passkeys(state);
    // When the visit was already being closed, any end completes the close, whatever its reason
    // and without a notice.
    if (state.visit.close_started_at) {
        reset_after_session(state);
        return;
    }
    // For these two reasons an approved visit becomes Lost and is not reset, so its state is kept;
    // one never approved goes back to Anonymous. Both open the connect panel.
    if (e.reason == 1 || e.reason == 5) {
        state.visit.link_state = state.visit.approved_at ? LinkState::Lost : LinkState::Anonymous;
        state.visit.comparison_code.reset();
        ui_toast(state, e.reason == 5 ? UiText::visit_phone_refusing : UiText::visit_not_approved);
        ui_open(state, "connect");
        return;
    }
    if (!state.visit.approved_at) {
        state.visit.link_state = LinkState::Anonymous;
        state.visit.comparison_code.reset();
        return;
    }
    // Crumbs are found by this visit's device id and the listed sequences, so they are deleted
    // before the list is cleared and the visit reset.
    if (state.eggs.clutch)
        for (auto sequence : state.visit.sealed_changes)
            delete_crumb(*state.eggs.clutch, state.visit.device_identity.device_id, sequence);
    state.visit.sealed_changes.clear();
    state.notice_parts = {ShownText(e.reason == 4   ? UiText::visit_ended_by_phone
                                    : e.reason == 6 ? UiText::visit_guest_time_up
                                                    : UiText::visit_closed_by_phone)};
    state.notice = state.notice_parts.front().english();
    reset_after_session(state);
}

void on_link_lost(AppState& state, const ev::LinkLost& e) {
    state.visit.session.reset();
    drop_session_reads(state);
    state.visit.step_up_answers.clear();
    fail_page_passkeys(state);
    note_core_error(state, e.error);
    // A lost link completes a close only when no change is pending. With changes still waiting,
    // the visit carries on below as an ordinary lost link.
    if (state.visit.close_started_at && pending_change_count(state) == 0) {
        reset_after_session(state);
        return;
    }
    if (!state.visit.approved_at) {
        state.visit.link_state = LinkState::Anonymous;
        state.visit.comparison_code.reset();
        ui_toast(state, {UiText::connecting_failed, {failure_value(e.error)}});
        ui_open(state, "connect");
        return;
    }
    state.visit.link_state = LinkState::Lost;
    // The close is called off here; left set, it would make a later `Ended` event reset the visit
    // at once.
    state.visit.close_started_at.reset();
    // A Portable drive's visit never reaches for the remembered phone: that is another Wallet,
    // and it would take this visit's Outbox.
    if (state.phone.remember_pairing && state.phone.pinned_phone_key && !state.visit.guest_until &&
        !state.visit.portable) {
        // Gives reconnection three minutes. The last try is set to now, as if one had just been
        // made.
        state.visit.reconnect_until = state.now() + std::chrono::seconds(180);
        state.phone.last_reconnect_try = state.now();
    }
    // Their answers can no longer come. The files remain in the clutch, since only an answer of 0
    // or 1 deletes them, and clearing these entries lets `deliver_eggs` offer them again instead
    // of skipping them as in flight.
    state.visit.eggs_in_flight.clear();
    seal_eggs(state);
    if (state.visit.guest_until)
        ui_toast(state, UiText::visit_link_dropped_guest);
    else if (state.phone.strict_mode)
        ui_toast(state, UiText::visit_link_dropped_strict);
    else
        ui_toast(state, UiText::visit_link_dropped);
}

// An empty file gives empty bytes, not a failure. Error texts carry the file's name without its
// folder.
std::optional<core::Bytes> read_whole_file(const std::filesystem::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "could not open " + path.filename().string();
        return std::nullopt;
    }
    core::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "could not read " + path.filename().string();
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

void deliver_eggs(AppState& state) {
    // The key is set on connection, so nothing is offered before an approval.
    if (!state.eggs.clutch || !state.visit.session || !state.visit.egg_key || state.visit.guest_until) return;
    for (const auto& egg :
         crumbs_to_deliver(*state.eggs.clutch, *state.visit.egg_key, state.visit.device_identity.device_id)) {
        // The map is keyed by delivery number, so finding a crumb means comparing each entry's
        // device id and sequence. Without this check, a second call while answers are outstanding
        // would send the same egg twice.
        bool in_flight = false;
        for (const auto& [id, flight] : state.visit.eggs_in_flight)
            in_flight = in_flight || (flight.first == egg.device_id && flight.second == egg.sequence);
        if (in_flight) continue;
        std::string error;
        auto bytes = read_whole_file(egg.path, error);
        // An unreadable egg is reported and skipped; the others are still offered.
        if (!bytes) {
            note_error(state, ShownText(UiText::problem_egg_unreadable, {error}));
            continue;
        }
        // The running count doubles as the delivery number, so it must grow before it is used:
        // from 0, the first egg gets 1. The entry is stored before the post, ready for the answer
        // that brings the number back.
        state.eggs.eggs_delivered += 1;
        state.visit.eggs_in_flight[state.eggs.eggs_delivered] = {egg.device_id, egg.sequence};
        core::post_deliver_egg(*state.visit.session, std::move(*bytes), state.eggs.eggs_delivered);
    }
}

void on_arriving_item(AppState& state, core::SessionEvent& event) {
    if (auto* item = std::get_if<ev::ItemArrived>(&event)) {
        apply_arrived_item(state, item->name.view(), item->bytes, item->request_id, item->item_id, item->item_class);
    } else if (auto* listed = std::get_if<ev::ItemListed>(&event)) {
        take_listed_item(state, listed->name.view(), listed->size, listed->item_id);
    } else if (auto* gone = std::get_if<ev::ItemGone>(&event)) {
        take_gone_item(state, gone->item_id);
    } else if (auto* range = std::get_if<ev::RangeArrived>(&event)) {
        // The Portable key's reader is offered each range first, and its bytes are counted here; a
        // range it does not take goes on to `take_range`.
        if (take_portable_key_range(state, *range))
            state.bytes_received += range->bytes.size();
        else
            take_range(state, *range);
    }
}

void on_session_event(AppState& state, core::SessionEvent event) {
    // The type is chosen at compile time. A new event type without a branch still compiles: it
    // falls to `on_arriving_item`, which ignores what it does not know, so add its branch here.
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::Connected>)
                on_connected(state, e);
            else if constexpr (std::is_same_v<E, ev::ClassDone>)
                on_class_done(state, e);
            else if constexpr (std::is_same_v<E, ev::EntryAcked>)
                on_entry_acked(state, e);
            else if constexpr (std::is_same_v<E, ev::RequestFailed>)
                on_request_failed(state, e);
            else if constexpr (std::is_same_v<E, ev::EggAnswered>)
                on_egg_answered(state, e);
            else if constexpr (std::is_same_v<E, ev::Ended>)
                on_ended(state, e);
            else if constexpr (std::is_same_v<E, ev::LinkLost>)
                on_link_lost(state, e);
            else if constexpr (std::is_same_v<E, ev::StepUpAnswered>)
                on_step_up_answered(state, e);
            else if constexpr (std::is_same_v<E, ev::PasskeyAnswered>)
                on_passkey_answer(state, e.record, e.request_id);
            else
                on_arriving_item(state, event);
        },
        event);
}

bool drain_session_events(AppState& state) {
    bool any = false;
    // Tested each round because handling an end or a lost link resets the session, and taking
    // another event would then dereference an empty pointer.
    while (state.visit.session) {
        auto event = core::take_session_event(*state.visit.session);
        if (!event) break;
        any = true;
        on_session_event(state, std::move(*event));
    }
    return any;
}

}  // namespace orva::desktop
