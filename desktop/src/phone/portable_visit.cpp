#include "phone/portable_visit.hpp"

#include <filesystem>
#include <system_error>

#include "app/state_push.hpp"
#include "base/threads.hpp"
#include "phone/phone_connect.hpp"
#include "phone/portable_workers.hpp"
#include "wallet/portable.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

namespace fs = std::filesystem;

/// The class the phone keeps a drive's key item in: announced, sent only when asked.
constexpr std::uint8_t kPortableKeyClass = 5;

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return text;
}

/// A visit is under way: a session, an attempt, or an approved visit whose link is down.
bool visit_under_way(const AppState& state) {
    return state.has_session() || state.visit.link_state != LinkState::Anonymous || state.visit.approved_at ||
           state.visit.portable;
}

/// Whether the drive's key may go into the Wallet now open: a session of the Wallet the drive
/// was made from (its announced key the same), not a guest's, not another drive's.
bool may_keep_phone_key(const AppState& state, const std::optional<PortableMaking>& making) {
    return making && making->wallet && state.has_session() && state.visit.egg_key &&
           *state.visit.egg_key == *making->wallet && !state.visit.guest_until && !state.visit.portable;
}

bool keep_phone_key(AppState& state, const std::string& drive_id, const core::Key32& phone_key) {
    auto record = core::portable_phone_record(drive_id, phone_key);
    if (!record) return false;
    auto written = state.wallet_writer.put(state, 0, kPortableKeyClass, record->name,
                                           core::ByteView(record->record.data(), record->record.size()));
    return written.has_value();
}

}  // namespace

bool is_known_portable_drive(std::string_view drive, const std::vector<std::string>& drives) {
    if (drive.empty()) return false;
    fs::path wanted(without_trailing_slashes(drive));
    for (const auto& root : drives)
        if (wanted.compare(fs::path(without_trailing_slashes(root))) == 0) return true;
    return false;
}

std::vector<std::string> removable_drive_roots(AppState& state) {
    std::vector<std::string> roots;
    for (const auto& drive : state.drives.drives(state.now())) roots.push_back(drive.root);
    return roots;
}

std::string without_rejected(std::string_view text) {
    constexpr std::string_view kRejected = "rejected: ";
    if (text.starts_with(kRejected)) text.remove_prefix(kRejected.size());
    return std::string(text);
}

void open_portable_session(AppState& state, const std::string& drive, const core::Key32& ark) {
    auto failed = [&](const core::CoreError& error) {
        ui_toast(state, {UiText::portable_open_failed, {reason_value(error)}});
    };
    if (!state.phone.link_identity) return;
    auto identity = core::new_link_identity();
    if (!identity) return failed(identity.error());
    core::ListenOption local_only;
    local_only.loopback_only = true;
    auto service = core::start_carry_on_service(core::portable_vault_path(drive), ark, std::move(*identity),
                                                local_only);
    if (!service) return failed(service.error());

    close_pairing_listener(state);
    state.phone.relay_via = false;
    state.phone.link_generation += 1;
    state.visit.link_state = LinkState::Connecting;
    state.visit.peer_label = "your Orva Portable (" + drive + ")";
    state.phone.route.reset();
    state.phone.phone_mismatch = false;
    state.visit.portable = OpenPortable{drive, *service};

    auto attempt = connect_attempt_for(state);
    // The drive's service has a key of its own: the remembered phone's pin does not apply.
    attempt.pinned.reset();
    auto started = core::start_detached([service = *service, attempt = std::move(attempt)]() mutable {
        portable_session_thread(std::move(service), std::move(attempt));
    });
    if (!started) {
        state.visit.portable.reset();
        state.visit.link_state = LinkState::Anonymous;
        failed(started.error());
    }
}

void on_portable_made(AppState& state, event::PortableMade& e) {
    state.portable_busy = false;
    auto making = std::move(state.portable_making);
    state.portable_making.reset();
    if (!e.drive_id) {
        ui_toast(state, {UiText::portable_make_failed, {reason_value(e.drive_id.error())}});
        return;
    }
    if (!e.phone_key) {
        ui_toast(state, UiText::portable_ready);
        return;
    }
    bool kept = may_keep_phone_key(state, making) && keep_phone_key(state, *e.drive_id, *e.phone_key);
    e.phone_key.reset();
    if (kept) {
        ui_toast(state, UiText::portable_ready_kept);
    } else if (making && making->with_passphrase) {
        ui_toast(state, UiText::portable_ready_unkept);
    } else {
        // Only the phone could have opened it, and the phone has no key: a drive nobody can open
        // would only stand in the way of the next make.
        if (making) {
            std::error_code ignored;
            fs::remove_all(core::portable_folder(making->drive), ignored);
        }
        ui_toast(state, UiText::portable_removed);
    }
}

void on_portable_opened(AppState& state, event::PortableOpened& e) {
    state.portable_busy = false;
    if (!e.opened) {
        ui_toast(state, {UiText::portable_open_failed, {reason_value(e.opened.error())}});
        return;
    }
    open_portable_after_visit(state, std::move(*e.opened));
}

void open_portable_after_visit(AppState& state, event::OpenedPortable opened) {
    if (!visit_under_way(state) && !state.views.clearing_browsing_data) {
        open_portable_session(state, opened.drive, opened.ark);
        return;
    }
    // The visit under way ends as when the owner leaves; the drive's session starts once the
    // reset's clear of the page's browsing data is done, so it takes nothing of that visit.
    const bool under_way = visit_under_way(state), phone_visit = under_way && !state.visit.portable;
    state.portable_after_clear = std::move(opened);
    if (!under_way) return;
    if (phone_visit) ui_toast(state, UiText::portable_closing_phone);
    std::string go = state.views.ui_source.value_or("");
    go.push_back('\0');
    go += "go";
    state.loop_sender.post(event::UiMessage{std::move(go), ""});
}

void open_portable_after_clear(AppState& state, bool cleared) {
    auto waiting = std::move(state.portable_after_clear);
    state.portable_after_clear.reset();
    if (waiting && cleared) open_portable_session(state, waiting->drive, waiting->ark);
}

bool take_portable_key_range(AppState& state, const core::session_event::RangeArrived& range) {
    auto& pending = state.visit.portable_key_read;
    if (!pending || pending->request_id != range.request_id) return false;
    auto read = std::move(*pending);
    pending.reset();
    auto opened = [&]() -> core::Result<core::UnlockedPortable> {
        const auto misfit = core::CoreError::rejected("the key from your phone does not fit this drive");
        auto drive_id = core::portable_drive_id(read.drive);
        if (!drive_id) return std::unexpected(misfit);
        auto phone_key = core::read_portable_phone_record(*drive_id,
                                                          core::ByteView(range.bytes.data(), range.bytes.size()));
        if (!phone_key) return std::unexpected(misfit);
        return core::unlock_portable_with_phone(read.drive, *phone_key);
    }();
    if (!opened) {
        ui_toast(state, {UiText::portable_open_failed, {reason_value(opened.error())}});
        return true;
    }
    open_portable_after_visit(state, {read.drive, std::move(opened->ark)});
    return true;
}

void add_portable_fields(nlohmann::ordered_json& portable, const AppState& state) {
    auto drives = nlohmann::ordered_json::array();
    for (const auto& drive : state.drives.cached()) {
        bool phone_key = drive.portable_id && state.visit.items.portable_records.contains(*drive.portable_id);
        drives.push_back({{"root", drive.root},
                          {"orva", drive.portable_id.has_value()},
                          {"pass", drive.opens_with_passphrase},
                          {"phone", drive.opens_with_phone},
                          {"mine", phone_key}});
    }
    portable["drives"] = std::move(drives);
    portable["open"] = state.visit.portable ? state.visit.portable->drive : std::string();
    portable["busy"] = state.portable_busy;
    // What the page shows while the worker runs: a make, or an open.
    portable["making"] = state.portable_making.has_value();
    portable["canCopy"] = state.has_session() && state.visit.link_state == LinkState::Live &&
                          !state.visit.guest_until && !state.visit.portable;
}

}  // namespace orva::desktop
