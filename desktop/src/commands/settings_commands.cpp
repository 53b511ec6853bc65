/*
 * Checks the owner's settings, puts them in force and hands them to the Wallet. The order differs
 * by setting: the look, the display and the sensitive sites change for the visit first and stay
 * changed if the write fails, while the idle minutes and egg hours change only after a successful
 * write. Writes go through write_item, mostly after item_writable has agreed. Notes are the
 * exception: they are requested from the phone here and not written.
 */
#include "commands/settings_commands.hpp"

#include <algorithm>
#include <array>

#include "app/state_push.hpp"
#include "commands/wallet_commands.hpp"
#include "link/messages.hpp"
#include "privacy/filters.hpp"
#include "privacy/tracking.hpp"
#include "visit/login_fill.hpp"
#include "visit/wallet_items.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

constexpr std::uint8_t kSettingsClass = 1;
constexpr std::uint8_t kSensitiveClass = 0;

// command_zoom steps through a list of its own with the same sizes. The two have to stay equal,
// because a size missing there is treated as 100.
constexpr std::array<std::uint16_t, 5> kZoomSteps{100, 125, 150, 175, 200};
constexpr std::array<std::uint16_t, 4> kIdleChoices{5, 15, 30, 60};
constexpr std::array<std::uint8_t, 4> kEggChoices{1, 6, 24, 72};

bool is_on(const std::string& argument) { return argument == "1"; }

/// The argument as a number up to `limit` that is one of `choices`.
template <typename T, std::size_t N>
std::optional<T> chosen_number(std::string_view argument, std::uint32_t limit, const std::array<T, N>& choices) {
    auto value = parse_u32(argument);
    // The limit is tested before the cast, which would otherwise wrap a large number onto a valid
    // choice: 262 as an 8-bit value is 6, one of the egg choices.
    if (!value || *value > limit) return std::nullopt;
    auto choice = static_cast<T>(*value);
    if (std::ranges::find(choices, choice) == choices.end()) return std::nullopt;
    return choice;
}

}  // namespace

void set_look(AppState& state, std::string_view name) {
    auto look = look_index(name);
    if (!look) return;
    // The look is set before the Wallet is considered, so a closed Wallet or a failed write does
    // not undo it.
    state.visit.look = *look;
    if (!item_writable(state, WalletItem::Theme)) return;  // this visit only
    auto bytes = core::as_bytes(*look);
    (void)write_item(state, WalletItem::Theme, kSettingsClass, bytes);
}

void store_display_settings(AppState& state, DisplaySettings settings) {
    // The visit takes the settings first, and each return below leaves them and the zoom in force.
    // set_display and command_zoom both end here.
    state.visit.display_settings = settings;
    apply_zoom(state);
    if (!item_writable(state, WalletItem::Display)) return;
    auto encoded = core::encode_display_settings(core::DisplaySettings{settings.language, settings.text_size});
    if (!encoded) return;
    (void)write_item(state, WalletItem::Display, kSettingsClass, *encoded);
}

void set_display(AppState& state, std::string_view argument) {
    // "es|150" sets both parts, "es" sets the language alone, and "|125" sets the zoom alone
    // because an empty language matches neither name. With "fr|130" both parts keep their values,
    // and the unchanged settings are still stored.
    auto bar = argument.find('|');
    std::string_view language = argument.substr(0, bar);
    std::optional<std::string_view> size;
    if (bar != std::string_view::npos) size = argument.substr(bar + 1);

    auto settings = state.visit.display_settings.value_or(DisplaySettings{});
    if (language == "en")
        settings.language = 0;
    else if (language == "es")
        settings.language = 1;
    if (size)
        if (auto zoom = chosen_number(*size, 0xFFFF, kZoomSteps)) settings.text_size = *zoom;
    store_display_settings(state, settings);
}

void save_session_settings(AppState& state, std::uint16_t idle_minutes, std::uint8_t egg_hours) {
    if (!item_writable(state, WalletItem::Session)) {
        ui_toast(state, UiText::settings_wallet_closed);
        return;
    }
    // Both values travel in one record, so each command passes the other value along as it stands
    // now.
    auto encoded = core::encode_session_settings(core::SessionSettings{idle_minutes, egg_hours});
    if (!encoded) {
        note_core_error(state, encoded.error());
        return;
    }
    // A failed write returns before the assignments, so the visit keeps the limits it had.
    if (!write_item(state, WalletItem::Session, kSettingsClass, *encoded)) return;
    state.visit.idle_minutes = idle_minutes;
    state.visit.egg_hours = egg_hours;
}

SensitiveSave save_sensitive_sites(AppState& state, core::SensitiveSites sites, std::string* refusal) {
    // Encoding comes first for two reasons: a refused list must not replace the one in use, and
    // the list is moved away below, after which it could not be encoded.
    auto encoded = core::encode_sensitive_sites(sites);
    if (!encoded) {
        if (refusal) *refusal = encoded.error().display();
        note_core_error(state, encoded.error());
        return SensitiveSave::NotEncoded;
    }
    replace_sensitive_hosts(*state.privacy.sensitive_sites, std::move(sites));
    // The encoded bytes wipe themselves when they go.
    if (!write_item(state, WalletItem::Sensitive, kSensitiveClass, *encoded)) return SensitiveSave::NotRecorded;
    return SensitiveSave::Recorded;
}

void add_sensitive_site(AppState& state) {
    if (!item_writable(state, WalletItem::Sensitive)) {
        ui_toast(state, UiText::sensitive_wallet_closed);
        return;
    }
    // A page without https is passed over silently, as is one whose address gives no host.
    if (!state.visit.url.starts_with("https://")) return;
    auto host = core::host_of_url(state.visit.url);
    if (!host) return;
    std::string site = host->starts_with("www.") ? host->substr(4) : *host;
    auto sites = sensitive_hosts(*state.privacy.sensitive_sites);
    // The match is tried with the full host, so a page that an entry already covers adds no second
    // one.
    if (!core::is_host_name(site) || core::matching_sensitive_site(sites, *host)) return;
    sites.push_back(site);
    std::string refusal;
    // Each outcome has its own message, since a list that was not recorded is still in use for
    // this visit.
    switch (save_sensitive_sites(state, std::move(sites), &refusal)) {
        case SensitiveSave::Recorded: ui_toast(state, {UiText::sensitive_added, {site}}); break;
        case SensitiveSave::NotEncoded:
            ui_toast(state, {UiText::sensitive_not_added, {site, failure_value(refusal)}});
            break;
        case SensitiveSave::NotRecorded: ui_toast(state, {UiText::sensitive_visit_only, {site}}); break;
    }
}

void remove_sensitive_site(AppState& state, std::string_view site) {
    auto sites = sensitive_hosts(*state.privacy.sensitive_sites);
    // Entries are compared as exact text, without the matching that adding uses. If nothing was
    // removed the command ends, which spares the Wallet a write of the same list.
    auto removed = std::erase_if(sites, [&](const std::string& entry) { return entry == site; });
    if (removed == 0) return;
    // A first write that still waits for the item's id would be made again as a second item.
    if (state.visit.items.creation_of(WalletItem::Sensitive)) {
        ui_toast(state, UiText::settings_wallet_closed);
        return;
    }
    (void)save_sensitive_sites(state, std::move(sites));
}

void show_notes(AppState& state, bool on) {
    auto& items = state.visit.items;
    items.notes_shown = on;
    items.notes.clear();  // the secret texts wipe themselves
    auto id = items.id(WalletItem::Notes);
    // A request needs the panel on, a session, a known item id and a live link. If one is missing,
    // the panel is still marked as shown, but with no notes in it.
    if (on && state.visit.session && id && state.visit.link_state == LinkState::Live)
        core::request_item(*state.visit.session, *id);
    push_state(state);
}

void command_look(AppState& state, const std::string& argument, LoopControl&) { set_look(state, argument); }

void command_display(AppState& state, const std::string& argument, LoopControl&) { set_display(state, argument); }

void command_idle_minutes(AppState& state, const std::string& argument, LoopControl&) {
    // A number that is not one of the choices is ignored, without a toast.
    if (auto minutes = chosen_number(argument, 0xFFFF, kIdleChoices))
        save_session_settings(state, *minutes, state.visit.egg_hours);
}

void command_egg_hours(AppState& state, const std::string& argument, LoopControl&) {
    if (auto hours = chosen_number(argument, 0xFF, kEggChoices))
        save_session_settings(state, state.visit.idle_minutes, *hours);
}

void command_notes_show(AppState& state, const std::string& argument, LoopControl&) {
    show_notes(state, is_on(argument));
}

void command_sensitive_add(AppState& state, const std::string&, LoopControl&) { add_sensitive_site(state); }

void command_sensitive_remove(AppState& state, const std::string& argument, LoopControl&) {
    remove_sensitive_site(state, argument);
}

}  // namespace orva::desktop
