/*
 * Connects the privacy state in AppState with the protections object the engine's page view uses.
 * make_page_protections fills that object once, and its callbacks send what the engine reports
 * back to the loop as posted events. The switches afterwards store the new value in the shell
 * first and then pass it to the live object if there is one. Sensitive sites are shared by both
 * sides: their change callback tells the protections, which can fetch the holds again through
 * sensitive_holds. At the end of a session reset_page_protections renews the secret and the counts
 * on the same object.
 */
#include "app/page_protection.hpp"

#include <time.h>

#include <cstdlib>
#include <string_view>

#include "engine/fingerprint_keys.hpp"
#include "app/guard_prompts.hpp"
#include "app/page_scripts.hpp"
#include "platform/linux/fonts.hpp"
#include "privacy/filters.hpp"
#include "visit/sensitive_sites.hpp"

namespace orva::desktop {

namespace {

std::int64_t monotonic_now_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before multiplying; 2 s and 500,000,000 ns give 2,500,000.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The installed fonts are only asked for when the script is wanted; nullopt stands for the switch
// being off.
std::optional<std::string> fingerprint_script_if(bool on) {
    if (!on) return std::nullopt;
    return fingerprint_script(installed_fonts_json());
}

}  // namespace

// Confirmations are timed on the sites' own clock, so the time left is worked out there and added
// to the monotonic time. With 90 seconds left and a monotonic time of 5,000,000 the hold ends at
// 95,000,000. The lock covers the whole walk over the hosts and confirmations.
std::vector<SensitiveHold> sensitive_holds(SensitiveSiteState& sites) {
    std::vector<SensitiveHold> holds;
    std::lock_guard lock(sites.mutex);
    auto now = sites.clock();
    auto now_us = monotonic_now_us();
    for (const auto& host : sites.hosts) {
        SensitiveHold hold{host, 0};
        if (auto it = sites.confirmed.find(host); it != sites.confirmed.end()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(it->second + kSensitiveConfirmationLasts -
                                                                              now);
            // An expired confirmation leaves the 0 in place, so the site is listed exactly like
            // one never confirmed.
            if (left.count() > 0) hold.confirmed_until_us = now_us + left.count();
        }
        holds.push_back(std::move(hold));
    }
    return holds;
}

std::shared_ptr<PageProtections> make_page_protections(AppState& state) {
    auto protections = std::make_shared<PageProtections>();
    protections->lists = state.privacy.filters;
    protections->typed_local_host = state.privacy.local_rule.typed_local_host;
    protections->stripped = state.privacy.stripped_params;
    protections->grants = state.privacy.permission_grants;
    protections->failure_language = owner_language(state);
    // Captures the shared pointer rather than the AppState, so the sites stay alive as long as
    // this callback does.
    protections->sensitive_holds = [sites = state.privacy.sensitive_sites] { return sensitive_holds(*sites); };
    auto sender = state.loop_sender;
    // The callbacks hold a copy of the sender and post to the loop instead of touching AppState
    // themselves.
    protections->on_report = [sender](GuardReport report) { sender.post(event::Guard{std::move(report)}); };
    protections->on_failure = [sender](const std::string& text) {
        sender.post(event::Guard{{GuardReport::Kind::Failure, "", text, 0}});
    };
    protections->on_commit = [rule = state.privacy.local_rule, sender](const std::string& uri) {
        // The rule records the committed host before the event is posted, so the loop finds it
        // already updated. An address without a host is recorded as an empty one.
        core::note_committed_page(rule, core::host_of_url(uri).value_or(""));
        sender.post(event::PageCommitted{uri});
    };
    protections->on_sensitive_held = [sender, sites = state.privacy.sensitive_sites](const std::string& uri) {
        if (auto site = sensitive_site_to_confirm(*sites, uri))
            sender.post(event::SensitiveSite{std::move(*site), uri});
    };
    // The protections' callbacks own the sites, so a strong pointer here would form a cycle that
    // is never freed. There is one callback slot: building new protections replaces the link to
    // the former ones.
    state.privacy.sensitive_sites->on_change = [weak = std::weak_ptr<PageProtections>(protections)] {
        if (auto held = weak.lock()) held->sensitive_sites_changed();
    };
    protections->trackers_on = state.privacy.trackers_on;
    protections->banner_script = state.privacy.banners_on ? std::optional(cookie_banner_script()) : std::nullopt;
    protections->tracking_params_script = tracking_params_script();
    protections->passkey_script = passkey_bridge_script();
    protections->fingerprint_script = fingerprint_script_if(state.privacy.fingerprint_on);
    // Made even when the switch is off, because set_fingerprint_switch later reuses the secret
    // stored here.
    protections->fingerprint_secret = new_fingerprint_secret();
    return protections;
}

FilterCounts page_filter_counts(const AppState& state) {
    return state.privacy.protections ? state.privacy.protections->counts() : FilterCounts{};
}

// Without a page view only the stored value changes; make_page_protections reads it when one is
// built. The other two switches work the same way.
void set_tracker_switch(AppState& state, bool on) {
    state.privacy.trackers_on = on;
    if (state.privacy.protections) state.privacy.protections->set_tracker_blocking(on);
}

EngineResult<void> set_banner_switch(AppState& state, bool on) {
    // Stored before the engine answers, so the switch keeps its new value even when an error is
    // returned.
    state.privacy.banners_on = on;
    if (!state.privacy.protections) return {};
    return state.privacy.protections->set_banner_script(on ? std::optional(cookie_banner_script()) : std::nullopt);
}

void set_fingerprint_switch(AppState& state, bool on) {
    state.privacy.fingerprint_on = on;
    if (!state.privacy.protections) return;
    // The visit keeps its secret: a page opened after the switch goes back on gets the same noise.
    core::Key32 secret = state.privacy.protections->fingerprint_secret;
    state.privacy.protections->set_fingerprinting(fingerprint_script_if(on), std::move(secret));
}

void end_local_network_rights(AppState& state) {
    {
        // The lock is held only while the host is cleared; it is released before the engine is
        // called below.
        std::lock_guard lock(state.privacy.local_rule.typed_local_host->mutex);
        state.privacy.local_rule.typed_local_host->rights_host.reset();
    }
    state.privacy.local_rule.local_targets_allowed->store(false);
    if (state.privacy.protections) state.privacy.protections->end_local_rights();
}

void reset_page_protections(AppState& state) {
    // Prompts are cleared even when there is no page view.
    clear_guard_prompts(state);
    if (!state.privacy.protections) return;
    state.privacy.protections->reset_counts();
    // The switch keeps its value, but the new secret separates the next visit's noise from the
    // last one's.
    state.privacy.protections->set_fingerprinting(fingerprint_script_if(state.privacy.fingerprint_on),
                                                  new_fingerprint_secret());
    state.privacy.protections->sensitive_sites_changed();
    set_page_language(state);  // the visit's display settings went with it
}

PageLanguage owner_language(const AppState& state) {
    if (const auto& display = state.visit.display_settings)
        return display->language == 1 ? PageLanguage::Spanish : PageLanguage::English;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, and the first one with a value decides alone:
        // LC_ALL=en_US with LANG=es_ES gives English.
        if (value && *value)
            return std::string_view(value).starts_with("es") ? PageLanguage::Spanish : PageLanguage::English;
    }
    return PageLanguage::English;
}

void set_page_language(AppState& state) {
    if (state.privacy.protections) state.privacy.protections->failure_language = owner_language(state);
}

}  // namespace orva::desktop
