/*
 * Applies the privacy switches and the relay route, and tells the owner the outcome in a toast. A
 * relay change is first built and checked as a whole, then put in force for the visit, and last
 * offered to the Wallet. The final toast depends on whether that write succeeded, while the route
 * stays in force either way.
 */
#include "commands/privacy_commands.hpp"

#include <vector>

#include "app/page_protection.hpp"
#include "app/privacy.hpp"
#include "app/state_push.hpp"
#include "commands/wallet_commands.hpp"
#include "privacy/relay_hops.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

constexpr std::uint8_t kRelayClass = 0;

bool is_on(const std::string& argument) { return argument == "1"; }

// Empty parts are kept, so "a||b" gives three parts and an empty text gives one empty part. The
// count is therefore the number of bars plus one, which new_hop_settings relies on to tell its two
// forms apart.
std::vector<std::string_view> split_bars(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        auto bar = text.find('|');
        parts.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos) return parts;
        text.remove_prefix(bar + 1);
    }
}

core::Result<core::HopSettings> new_hop_settings(const AppState& state, const std::string& argument) {
    constexpr auto kMissing = core::CoreError::rejected("enter both hops and their tokens");
    auto parts = split_bars(argument);
    // Without a bar the argument is just the switch: the stored hops are copied with the new
    // value, "1" for on and any other text for off. With no hops stored there is nothing to
    // switch, and the request fails.
    if (parts.size() == 1) {
        const auto& stored = state.visit.hop_settings;
        if (!stored) return core::fail(kMissing);
        return core::HopSettings{stored->first, stored->second, static_cast<std::uint8_t>(parts[0] == "1" ? 1 : 0)};
    }
    // Two addresses, two tokens and the switch make five parts. Either hop that does not parse
    // returns its own error, and the two are compared only once both are good.
    if (parts.size() != 5) return core::fail(kMissing);
    auto first = ORVA_TRY(core::parse_hop_address(parts[0], parts[1]));
    auto second = ORVA_TRY(core::parse_hop_address(parts[2], parts[3]));
    return core::check_hops_differ(parts[4] == "1", std::move(first), std::move(second));
}

}  // namespace

void command_trackers(AppState& state, const std::string& argument, LoopControl&) {
    bool on = is_on(argument);
    set_tracker_switch(state, on);
    ui_toast(state, on ? UiText::trackers_on : UiText::trackers_off);
}

void command_banners(AppState& state, const std::string& argument, LoopControl&) {
    bool on = is_on(argument);
    if (auto applied = set_banner_switch(state, on); !applied)
        note_error(state, ShownText(UiText::problem_banners, {applied.error()}));
    ui_toast(state, on ? UiText::banners_on : UiText::banners_off);
}

void command_fingerprint(AppState& state, const std::string& argument, LoopControl&) {
    bool on = is_on(argument);
    set_fingerprint_switch(state, on);
    ui_toast(state, on ? UiText::fingerprint_on : UiText::fingerprint_off);
}

void command_relay_tier(AppState& state, const std::string& argument, LoopControl&) {
    auto settings = new_hop_settings(state, argument);
    // A refused argument leaves the stored hops and the running route as they were.
    if (!settings) {
        ui_toast(state, ShownText(UiText::relay_not_changed, {failure_value(settings.error())}));
        return;
    }
    // Read before the move below, since settings must not be relied on afterwards.
    bool on = settings->on == 1;
    state.visit.hop_settings = std::move(*settings);
    apply_relay_settings(state);
    // The item must be writable, the settings must encode and the write must succeed. If one of
    // these fails, control falls through to the toast that promises the change for this visit
    // only.
    if (item_writable(state, WalletItem::Relay)) {
        if (auto encoded = core::encode_hop_settings(*state.visit.hop_settings)) {
            if (write_item(state, WalletItem::Relay, kRelayClass, *encoded)) {
                ui_toast(state, on ? UiText::relay_on_saved : UiText::relay_off_saved);
                return;
            }
        }
    }
    ui_toast(state, on ? UiText::relay_on_visit : UiText::relay_off_visit);
}

}  // namespace orva::desktop
