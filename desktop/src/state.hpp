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
#include <map>
#include <set>
#include <string>

#include "briefcase_items.hpp"
#include "computer/browser_session.hpp"
#include "clutch.hpp"
#include "link/eggs.hpp"
#include "engine/page_protections.hpp"
#include "engine/web_view.hpp"
#include "link/journal.hpp"
#include "link/link.hpp"
#include "platform/secret_protector.hpp"
#include "privacy/filters.hpp"
#include "privacy/local_guard.hpp"
#include "privacy/proxy.hpp"
#include "events.hpp"
#include "sim_phone.hpp"
#include "folders.hpp"
#include "platform/drives.hpp"
#include "sensitive_sites.hpp"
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

/// What the simulated phone's screen shows.
struct SimScreen {
    std::optional<event::SimAsk> ask;
    std::optional<event::SimStepUp> stepup;
    std::optional<std::string> passkey;
    std::vector<std::string> trusted;
    /// The last notice and when it came: a reset reloads the page and would take it away.
    std::optional<std::pair<std::string, Instant>> notice;
};

struct AppState {
    /// The monotonic clock; tests put their own in.
    std::function<Instant()> clock = [] { return Clock::now(); };
    Instant now() const { return clock(); }

    // Window and web views.
    Engine* engine = nullptr;
    UserEventSender loop_proxy;
    /// The simulated phone, once started; it runs until the program ends.
    std::shared_ptr<SimPhone> sim_phone;
    SimScreen sim_screen;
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
    BriefcaseItems briefcase;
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
    std::shared_ptr<SensitiveSiteState> sensitive_sites = std::make_shared<SensitiveSiteState>();
    /// The page view's request filter, scripts and guard, shared with the engine.
    std::shared_ptr<PageProtections> protections;
    std::shared_ptr<PermissionGrants> permission_grants = std::make_shared<PermissionGrants>();
    /// What the guard last reported (a refused permission, a certificate, a failed load).
    std::optional<GuardReport> guard_report;
    /// Sensitive sites waiting for the phone's confirmation, by step-up request id.
    std::map<std::uint32_t, PendingStepUp> step_up_answers;

    // Update and diagnostics.
    std::string update_note;
    std::optional<std::string> update_ready;
    std::optional<std::string> restart_version;
    std::optional<std::string> notice;
    ErrorRing errors;
    std::string profile_note;
    std::optional<std::string> webview_version;

    // The session road: the handle, the Outbox, the identities and the marks of changes and eggs.
    std::optional<core::BrowserSession> session;
    std::shared_ptr<core::SharedJournal> outbox = core::new_shared_journal();
    core::DeviceIdentity device_identity = core::new_device_identity();
    std::shared_ptr<const core::LinkIdentity> link_identity;
    std::optional<core::PublicKey32> egg_key;
    std::optional<core::PublicKey32> pinned_phone_key;
    std::optional<core::PublicKey32> live_phone_key;
    std::optional<Instant> approved_at;
    std::optional<Instant> reconnect_until;
    std::optional<Instant> last_reconnect_try;
    /// Where the phone last answered, as "address:port".
    std::optional<std::string> last_phone_address;
    /// Changes pushed or kept for the phone and not yet acknowledged: sequence to item name.
    std::map<std::uint64_t, std::string> awaiting_ack;
    /// Changes of this visit's Outbox that already have an egg in the clutch.
    std::set<std::uint64_t> sealed_changes;
    /// Eggs delivered in this session and not yet answered: egg id to (device id, sequence).
    std::map<std::uint64_t, std::pair<core::DeviceId, std::uint64_t>> eggs_in_flight;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> class_arrivals;
    std::uint64_t eggs_delivered = 0;
    /// None when the program runs without a clutch folder.
    std::optional<Clutch> clutch;
    /// The remembered phone's file and how it is sealed; tests put in their own.
    std::optional<std::filesystem::path> pairing_path;
    std::shared_ptr<SecretProtector> protector;
    /// The page's browsing data of the last visit is still being cleared.
    bool clearing_browsing_data = false;
    /// Counts the clears of browsing data, so that only the answer of the latest clears the flag
    /// (the link generation moves on with every attempt and cannot tell).
    std::uint64_t clear_generation = 0;
    /// A read of the page view's cookies awaits its answer.
    bool cookie_read_pending = false;
    /// When a read of the page view's cookies was last asked for.
    Instant last_cookie_read{};
    /// Session timers; tests shorten them.
    core::BrowserSessionSettings session_settings;
    core::LinkSettings link_settings;
    std::chrono::milliseconds probe_timeout{5000};
    /// Seconds since the owner last touched the keyboard or mouse; 0 when the system cannot tell.
    std::function<std::uint64_t()> idle_seconds = [] { return std::uint64_t{0}; };

    /// A session handle exists.
    bool has_session() const { return session.has_value(); }
};

void note_error(AppState& state, std::string line);
void note_error_str(AppState& state, std::string_view line);
void note_core_error(AppState& state, const core::CoreError& error);
void note_webview_error(AppState& state, const EngineError& error);

/// "anon", "connecting", "approve", "warm", "synced", "syncing" or "lost".
std::string link_text(const AppState& state);

}  // namespace orva::desktop
