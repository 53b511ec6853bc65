/*
 * Checks the owner's requests to make or open a Portable drive and starts the work. Making and
 * opening each pack what they need into a job, which a detached thread then owns together with a
 * loop sender for its events. portable_busy keeps the two from overlapping: it is set before the
 * thread starts and cleared here only when the start fails. Opening with the phone's key starts no
 * thread; it sends a request over the session and leaves a note of it in the visit.
 */
#include "commands/portable_commands.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "app/state_push.hpp"
#include "base/threads.hpp"
#include "crypto/keys.hpp"
#include "phone/portable_visit.hpp"
#include "phone/portable_workers.hpp"
#include "wallet/portable.hpp"
#include "wallet/records.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

/// The argument's lines; missing ones are empty.
std::vector<std::string_view> lines_of(std::string_view text, std::size_t count) {
    // The last line takes all that remains, newlines included: with a count of 2, "D\np\nq" gives
    // "D" and "p\nq". The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (lines.size() + 1 < count) {
        auto newline = text.find('\n');
        if (newline == std::string_view::npos) break;
        lines.push_back(text.substr(0, newline));
        text.remove_prefix(newline + 1);
    }
    lines.push_back(text);
    lines.resize(count);
    return lines;
}

/// The Wallet is open from the phone and every class has arrived.
bool wallet_open_from_phone(const AppState& state) {
    // A live link is not enough: a visit with guest_until or portable set is turned down too.
    return state.has_session() && state.visit.link_state == LinkState::Live && !state.visit.guest_until &&
           !state.visit.portable && state.visit.wallet_ready;
}

void push_encoded(std::vector<PortableItem>& items, std::string name, std::uint8_t item_class,
                  core::Result<core::SecretBytes> encoded) {
    // An item that fails to encode is left out without a word, and the others are still copied.
    if (encoded) portable_items_push(items, {std::move(name), item_class, std::move(*encoded)});
}

/// The Wallet items a new drive takes: cookies, bookmarks, sign-ins, sensitive sites and, while
/// history is on, the history. Notes, settings and Briefcase files stay on the phone.
std::vector<PortableItem> items_to_copy(AppState& state) {
    const auto& held = state.visit.items;
    std::vector<PortableItem> items;
    if (held.wallet_cookies) portable_items_push(items, {"wallet/cookies", 0, *held.wallet_cookies});
    push_encoded(items, "wallet/bookmarks", 1, core::encode_bookmarks(held.bookmarks));
    push_encoded(items, "wallet/logins", 1, core::encode_logins(held.logins));
    // This list comes from the privacy state, which the page view's navigation handler shares, and
    // not from the visit's items as the others do.
    if (auto sensitive = encode_sensitive_sites_locked(*state.privacy.sensitive_sites))
        portable_items_push(items, {"wallet/sensitive", 0, std::move(*sensitive)});
    if (held.history.on) push_encoded(items, "wallet/history", 2, core::encode_history(held.history));
    return items;
}

}  // namespace

void make_portable(AppState& state, const std::string& argument) {
    auto lines = lines_of(argument, 4);
    const std::string drive(lines[0]);
    const bool with_phone = lines[2] == "1", copy = lines[3] == "1";
    // The drive named by the page must be among the removable roots found now; any other text ends
    // the command silently, before a job exists.
    if (!is_known_portable_drive(drive, removable_drive_roots(state))) return;
    if (state.portable_busy) return;
    // A drive with a passphrase alone and no copy takes nothing from the phone, so it can be made
    // without a visit.
    if ((with_phone || copy) && !wallet_open_from_phone(state)) {
        ui_toast(state, UiText::portable_phone_first);
        return;
    }
    // At least one way to open the drive is needed, a passphrase or the phone; with neither,
    // nobody could open it again.
    if (lines[1].empty() && !with_phone) {
        ui_toast(state, UiText::portable_choose);
        return;
    }
    PortableMakeJob job;
    job.events = state.loop_sender;
    job.passphrase = core::SecretString(lines[1]);
    job.drive = drive;
    if (with_phone) job.phone_key = core::random_key32();
    if (copy) job.items = items_to_copy(state);

    // Busy and the record of the drive being made are in place before the thread starts, so they
    // are there when its events arrive. The record holds whether a passphrase was given, not the
    // passphrase itself.
    state.portable_busy = true;
    state.portable_making = PortableMaking{drive, !lines[1].empty(), with_phone ? state.visit.egg_key : std::nullopt};
    ui_toast(state, UiText::portable_making);
    auto started = core::start_detached([job = std::move(job)]() mutable { portable_make_thread(std::move(job)); });
    // No thread runs, so no event will come to clear these marks; left set, they would block every
    // later make and open.
    if (!started) {
        state.portable_busy = false;
        state.portable_making.reset();
        ui_toast(state, {UiText::portable_make_failed, {reason_value(started.error())}});
    }
}

void open_portable(AppState& state, const std::string& argument) {
    auto lines = lines_of(argument, 2);
    const std::string drive(lines[0]);
    if (!is_known_portable_drive(drive, removable_drive_roots(state))) return;
    // A drive opens only when no visit is under way.
    if (state.portable_busy || state.has_session()) return;
    PortableOpenJob job;
    job.events = state.loop_sender;
    job.drive = drive;
    job.passphrase = core::SecretString(lines[1]);
    // Taken before the start for the same reason as in make_portable, and given back below if no
    // thread could be started.
    state.portable_busy = true;
    auto started = core::start_detached([job = std::move(job)]() mutable { portable_open_thread(std::move(job)); });
    if (!started) {
        state.portable_busy = false;
        ui_toast(state, {UiText::portable_open_failed, {reason_value(started.error())}});
    }
}

void open_portable_with_phone(AppState& state, const std::string& drive) {
    auto drive_id = core::portable_drive_id(drive);
    if (!drive_id) return;
    if (!is_known_portable_drive(drive, removable_drive_roots(state))) return;
    const auto& records = state.visit.items.portable_records;
    auto record = records.find(*drive_id);
    // The drive's id leads to the phone's record for it. A drive without a record and a visit
    // without a session get the same message.
    if (record == records.end() || !state.visit.session) {
        ui_toast(state, UiText::portable_no_key);
        return;
    }
    auto request = core::request_range(*state.visit.session, record->second, 0,
                                       static_cast<std::uint32_t>(core::kPortablePhoneRecordSize));
    // The request is kept with the drive and its id, so that the reply can be matched to the drive
    // it opens. A second call replaces the note, and the earlier request is then no longer
    // remembered.
    state.visit.portable_key_read = PortableKeyRead{request, drive, *drive_id};
}

void command_portable_make(AppState& state, const std::string& argument, LoopControl&) {
    make_portable(state, argument);
}

void command_portable_open(AppState& state, const std::string& argument, LoopControl&) {
    open_portable(state, argument);
}

void command_portable_open_phone(AppState& state, const std::string& argument, LoopControl&) {
    open_portable_with_phone(state, argument);
}

}  // namespace orva::desktop
