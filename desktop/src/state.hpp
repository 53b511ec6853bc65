// The shell's state, owned by the UI thread. Worker threads never see it; they post events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/web_view.hpp"
#include "filters.hpp"
#include "local_guard.hpp"
#include "proxy.hpp"
#include "events.hpp"
#include "folders.hpp"
#include "platform/drives.hpp"
#include "util.hpp"
#include "wallet_items.hpp"

namespace orva::desktop {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

/// The shell's view of the link with the phone.
enum class LinkState : std::uint8_t { Anonymous = 0, Connecting = 1, Approving = 2, Live = 3, Lost = 4 };

/// The text size and language of "wallet/display".
struct DisplaySettings {
    std::uint16_t text_size = 100;
    std::uint8_t language = 0;  // 0 English, 1 Spanish
};

/// How long the loop sleeps between ticks.
struct WakeIntervals {
    std::chrono::milliseconds busy{40};   // a session or a close is pending
    std::chrono::milliseconds idle{4000};
};

/// What the loop does after this pass: wait until an instant, or end with a code.
struct LoopControl {
    bool exit = false;
    int exit_code = 0;
    Instant wait_until{};
};

/// The host of the page shown, as the last allowed top-level navigation left it.
struct PageHost {
    std::mutex mutex;
    std::string host;
};

struct AppState {
    /// The monotonic clock; tests put their own in.
    std::function<Instant()> clock = [] { return Clock::now(); };
    Instant now() const { return clock(); }

    // Window and web views.
    Engine* engine = nullptr;
    UserEventSender loop_proxy;
    std::unique_ptr<WebView> ui_view;
    std::unique_ptr<WebView> page_view;
    std::filesystem::path profiles;
    ProfileFolder ui_profile_folder;
    ProfileFolder page_profile_folder;
    std::optional<std::string> ui_source;
    std::shared_ptr<std::atomic<bool>> ui_reload_allowed = std::make_shared<std::atomic<bool>>(false);
    bool overlay = true;
    std::string look = "orva";
    std::optional<DisplaySettings> display_settings;
    std::string media_token;
    std::string url = "about:blank";
    std::string title;

    // Link and session.
    LinkState link_state = LinkState::Anonymous;
    std::uint64_t link_generation = 0;
    bool remember_pairing = false;
    bool long_codes = false;
    bool phone_recognized = false;
    bool phone_mismatch = false;
    std::optional<std::string> comparison_code;
    std::string peer_label;
    std::string last_peer_label;
    bool relay_via = false;
    std::string relay_url;
    std::optional<Instant> guest_until;
    std::optional<Instant> close_started_at;
    bool close_sent = false;
    bool exit_after_close = false;
    bool wallet_ready = false;
    std::uint64_t items_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t changes_saved = 0;
    bool portable_busy = false;
    DriveLister drives;
    std::uint16_t idle_minutes = 15;
    std::uint8_t egg_hours = 24;
    bool strict_mode = false;

    // Wallet items of this visit, and the write routine that records their changes.
    WalletItems items;
    WalletWriter wallet_writer = no_wallet_writer();

    // Eggs.
    std::uint64_t egg_count = 0;
    std::optional<std::uint64_t> first_egg_expiry;
    std::uint64_t eggs_hatched = 0;

    // Local copy.
    std::uint64_t local_copy_applied = 0;

    // Timers.
    Instant last_egg_sweep{};
    bool idle_warning_shown = false;
    WakeIntervals wake;

    // Privacy.
    std::string list_note;
    std::uint32_t fingerprint_seed = 0;
    bool fingerprint_on = true;
    bool letterbox_on = true;
    bool banners_on = true;
    bool capture_blocked = false;
    std::optional<std::string> phish_host;
    std::uint32_t pages_blocked = 0;
    std::uint32_t phish_blocked = 0;
    std::uint32_t downloads_blocked = 0;
    /// The local proxy's port while it runs.
    std::optional<std::uint16_t> proxy_port;
    std::optional<core::DohProxy> proxy;
    std::shared_ptr<const core::FilterSets> filters = std::make_shared<core::FilterSets>();
    core::LocalNetworkRule local_rule = core::new_local_network_rule();
    std::shared_ptr<std::atomic<std::uint32_t>> stripped_params = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<PageHost> page_host = std::make_shared<PageHost>();

    // Update and diagnostics.
    std::string update_note;
    std::optional<std::string> update_ready;
    std::optional<std::string> restart_version;
    std::optional<std::string> notice;
    ErrorRing errors;
    std::string profile_note;
    std::optional<std::string> webview_version;

    /// A session handle exists. Always false until phone sessions are part of this build.
    bool has_session() const { return false; }
};

void note_error(AppState& state, std::string line);
void note_error_str(AppState& state, std::string_view line);
void note_core_error(AppState& state, const core::CoreError& error);
void note_webview_error(AppState& state, const EngineError& error);

/// "anon", "connecting", "approve", "warm", "synced", "syncing" or "lost".
std::string link_text(const AppState& state);

}  // namespace orva::desktop
