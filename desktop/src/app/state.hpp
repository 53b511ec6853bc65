// The shell's state, owned by the UI thread. Worker threads never see it; they post events. It is
// kept in parts: the visit (renewed whole by the reset after a session), the web views, the phone
// across visits, the clutch, the privacy switches and the simulated phone.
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

#include "app/error_ring.hpp"
#include "app/events.hpp"
#include "app/random_values.hpp"
#include "computer/browser_session.hpp"
#include "engine/media_server.hpp"
#include "engine/page_protections.hpp"
#include "engine/web_view.hpp"
#include "link/eggs.hpp"
#include "link/journal.hpp"
#include "link/link.hpp"
#include "phone/sim_phone.hpp"
#include "platform/linux/adapters.hpp"
#include "platform/linux/drives.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/secret_protector.hpp"
#include "privacy/filters.hpp"
#include "privacy/local_guard.hpp"
#include "privacy/proxy.hpp"
#include "privacy/proxy_credential.hpp"
#include "privacy/relay_hops.hpp"
#include "reach/phone_gateways.hpp"
#include "reach/relay_request.hpp"
#include "update/install_folder.hpp"
#include "visit/briefcase_items.hpp"
#include "visit/clutch.hpp"
#include "visit/local_copy_state.hpp"
#include "visit/page_passkeys.hpp"
#include "visit/sensitive_sites.hpp"
#include "visit/sharing_driver.hpp"
#include "visit/wallet_items.hpp"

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
    std::chrono::milliseconds busy{40};  // a session or a close is pending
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
    std::optional<std::pair<ShownText, Instant>> notice;
};

/// The Portable drive a visit's Wallet comes from, and the in-process service serving it.
struct OpenPortable {
    std::string drive;
    core::CarryOnService service;
};

/// The phone's key for a drive, asked for with a range request of its "portable/" item.
struct PortableKeyRead {
    std::uint32_t request_id = 0;
    std::string drive;
    std::string drive_id;
};

/// A Portable make under way: the drive, whether it gets a passphrase slot, and the Wallet it
/// was made from (the key the approving Wallet announced), which alone may keep its phone key.
struct PortableMaking {
    std::string drive;
    bool with_passphrase = false;
    std::optional<core::PublicKey32> wallet;
};

/// One visit: everything from the first connection attempt to the reset after the session, which
/// replaces it whole with a fresh one. What must outlive a visit lives elsewhere in `AppState`.
struct VisitState {
    // The link and the session.
    LinkState link_state = LinkState::Anonymous;
    /// The session handle; dropping it stops the session.
    std::optional<core::BrowserSession> session;
    /// The Outbox: changes recorded for the phone, handed to every session of the visit.
    std::shared_ptr<core::SharedJournal> outbox = core::new_shared_journal();
    core::DeviceIdentity device_identity = core::new_device_identity();
    std::optional<std::string> comparison_code;
    std::string peer_label;
    bool phone_recognized = false;
    /// The key of the phone on the link, until it is pinned.
    std::optional<core::PublicKey32> live_phone_key;
    std::optional<Instant> approved_at;
    std::optional<Instant> reconnect_until;
    std::optional<Instant> guest_until;
    std::optional<Instant> close_started_at;
    bool close_sent = false;
    bool wallet_ready = false;
    std::uint64_t changes_saved = 0;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> class_arrivals;
    /// When the session took the approval in; each class's arrival is measured from it.
    std::chrono::steady_clock::time_point approval_arrived{};
    /// Changes pushed or kept for the phone and not yet acknowledged: sequence to item name.
    std::map<std::uint64_t, std::string> awaiting_ack;
    /// The Portable drive whose Wallet this visit opened; none for a visit with the phone.
    std::optional<OpenPortable> portable;
    std::optional<PortableKeyRead> portable_key_read;

    // Eggs of this visit.
    std::optional<core::PublicKey32> egg_key;
    /// Changes of this visit's Outbox that already have an egg in the clutch.
    std::set<std::uint64_t> sealed_changes;
    /// Eggs delivered in this session and not yet answered: egg id to (device id, sequence).
    std::map<std::uint64_t, std::pair<core::DeviceId, std::uint64_t>> eggs_in_flight;
    std::uint64_t eggs_hatched = 0;

    // The Wallet's items and settings as the visit holds them.
    WalletItems items;
    BriefcaseItems briefcase;
    std::string look = "orva";
    std::optional<DisplaySettings> display_settings;
    /// The owner's relay hops ("wallet/relay"); the route is in the proxy while `on` is 1.
    std::optional<core::HopSettings> hop_settings;
    std::uint16_t idle_minutes = 15;
    std::uint8_t egg_hours = 24;
    /// Sensitive sites waiting for the phone's confirmation, by step-up request id.
    std::map<std::uint32_t, PendingStepUp> step_up_answers;
    /// Page passkey requests sent to the phone, by the session's request id.
    std::map<std::uint32_t, PendingPagePasskey> passkey_requests;

    // The page and the window during the visit.
    std::string url = "about:blank";
    std::string title;
    /// The address whose load failed: the page view shows the error page in its place.
    std::optional<std::string> failed_url;
    bool capture_blocked = false;
    bool idle_warning_shown = false;
    /// A read of the page view's cookies awaits its answer.
    bool cookie_read_pending = false;
    std::string media_token = new_media_token();
    std::uint32_t fingerprint_seed = random_u32();
};

/// The two web views and their profiles.
struct ViewState {
    std::unique_ptr<WebView> ui_view;
    std::unique_ptr<WebView> page_view;
    std::filesystem::path profiles;
    ProfileFolder ui_profile_folder;
    ProfileFolder page_profile_folder;
    std::optional<std::string> ui_source;
    std::shared_ptr<std::atomic<bool>> ui_reload_allowed = std::make_shared<std::atomic<bool>>(false);
    /// The loopback endpoint the UI page plays Briefcase media from, and its origin (empty
    /// when it did not start).
    std::shared_ptr<MediaServer> media_server;
    std::string media_origin;
    bool overlay = true;
    /// The height of the UI page's messages under the toolbar, in logical pixels.
    double messages_height = 0;
    /// The state of the page view's profile, as Diagnostics shows it.
    ShownText profile_note{UiText::profile_fresh, {"0"}};
    std::optional<std::string> webview_version;
    /// The page's browsing data of the last visit is still being cleared.
    bool clearing_browsing_data = false;
    /// Counts the clears of browsing data, so that only the answer of the latest clears the flag
    /// (the link generation moves on with every attempt and cannot tell).
    std::uint64_t clear_generation = 0;
    /// When a read of the page view's cookies was last asked for.
    Instant last_cookie_read{};
    /// When the page's passkey bridge was last polled.
    Instant last_passkey_poll{};
};

/// A connection code on screen: its text, its QR picture as a data address, and its expiry.
struct ShownConnectionCode {
    std::string text;
    std::string qr;
    std::uint64_t expiry = 0;
};

/// The phone as this computer knows it across visits: the remembered pairing, the owner's link
/// choices and where the phone last answered.
struct PhoneState {
    std::uint64_t link_generation = 0;
    bool remember_pairing = false;
    bool long_codes = false;
    bool strict_mode = false;
    bool phone_mismatch = false;
    std::string last_peer_label;
    bool relay_via = false;
    std::string relay_url;
    std::shared_ptr<const core::LinkIdentity> link_identity;
    std::optional<core::PublicKey32> pinned_phone_key;
    /// Where the phone last answered, as "address:port".
    std::optional<std::string> last_phone_address;
    std::optional<Instant> last_reconnect_try;
    /// The remembered phone's file and how it is sealed; tests put in their own.
    std::optional<std::filesystem::path> pairing_path;
    std::shared_ptr<SecretProtector> protector;
    /// Session timers; tests shorten them.
    core::BrowserSessionSettings session_settings;
    core::LinkSettings link_settings;
    std::chrono::milliseconds probe_timeout{5000};

    /// The second handle of the socket waiting at the relay for the phone that scans the shown
    /// code, and that code.
    std::shared_ptr<core::Socket> pairing_listener;
    std::optional<ShownConnectionCode> connection_code;
    /// Which way the phone answered and how many milliseconds it took; none while an attempt starts.
    std::optional<std::pair<std::string, std::uint64_t>> route;
    /// The gateways of tethered and hotspot networks; tests put in their own.
    std::function<std::vector<core::GatewayEntry>()> scan_gateways = [] { return scan_phone_gateways(); };
    /// How the relay is dialled and how long each meeting there waits; tests shorten them.
    core::RelayDialSettings relay_dial;
    std::chrono::milliseconds relay_fallback_wait{60'000};
    std::chrono::milliseconds relay_code_wait{600'000};
};

/// The clutch of eggs on this computer and the figures shown of it.
struct EggState {
    /// None when the program runs without a clutch folder.
    std::optional<Clutch> clutch;
    std::uint64_t egg_count = 0;
    std::optional<std::uint64_t> first_egg_expiry;
    Instant last_egg_sweep{};
    /// The ids of eggs delivered so far in this run; every delivery takes the next one.
    std::uint64_t eggs_delivered = 0;
};

/// The privacy switches, the lists, the local proxy and the handles shared with the page view's
/// navigation handler.
struct PrivacyState {
    std::string list_note;
    bool fingerprint_on = true;
    bool letterbox_on = true;
    /// The request filter's switch, also held by the page view's protections once they exist.
    bool trackers_on = true;
    bool banners_on = true;
    std::optional<std::string> phish_host;
    std::uint32_t pages_blocked = 0;
    std::uint32_t phish_blocked = 0;
    std::uint32_t downloads_blocked = 0;
    /// The local proxy's port while it runs.
    std::optional<std::uint16_t> proxy_port;
    /// The page view's password for the proxy, drawn for this run: the relay hops serve no
    /// other client.
    core::SecretString proxy_password = core::new_proxy_password();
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
    /// The refused permission request the owner is shown, until answered.
    struct PermissionPrompt {
        std::string site;
        std::uint32_t kind = 0;
        std::string name;
    };
    std::optional<PermissionPrompt> permission_prompt;
    /// The last certificate the guard refused: the site and the reason.
    struct CertificateError {
        std::string site;
        std::string reason;
    };
    std::optional<CertificateError> certificate_error;
};

/// The simulated phone, once started (it runs until the program ends), and what its screen shows.
struct SimState {
    std::shared_ptr<SimPhone> phone;
    SimScreen screen;
};

struct AppState {
    /// The monotonic clock; tests put their own in.
    std::function<Instant()> clock = [] { return Clock::now(); };
    Instant now() const { return clock(); }

    Engine* engine = nullptr;
    /// The loop's sender: every worker and web view callback posts its events through a copy.
    UserEventSender loop_sender;
    /// Seconds since the owner last touched the keyboard or mouse; 0 when the system cannot tell.
    std::function<std::uint64_t()> idle_seconds = [] { return std::uint64_t{0}; };
    WakeIntervals wake;

    VisitState visit;
    ViewState views;
    PhoneState phone;
    EggState eggs;
    PrivacyState privacy;
    SimState sim;
    LocalCopyState local_copy;
    /// The sharing panel's activity; it outlives visits (every reset stops it).
    SharingDriver sharing;
    /// The Briefcase file being read from the phone for a share; any other read, a failed read,
    /// "share-close" and the reset clear it.
    PendingShare pending_share;

    /// The write routine that records the changes of Wallet items.
    WalletWriter wallet_writer = no_wallet_writer();
    /// The owner chose to leave Orva: the program ends once the visit is over.
    bool exit_after_close = false;
    /// The notice for the owner, which outlives the reset.
    std::optional<std::string> notice;
    /// The texts `notice` was made of, in order, for the page's Spanish.
    std::vector<ShownText> notice_parts;
    ErrorRing errors;

    // Figures and notes of the Diagnostics and update pages.
    std::uint64_t items_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t local_copy_applied = 0;
    bool portable_busy = false;
    /// Set while the make runs (not while an open does): closing waits for it.
    std::optional<PortableMaking> portable_making;
    /// A drive unlocked while a visit was under way: it opens once that visit has ended and the
    /// page's browsing data is cleared.
    std::optional<event::OpenedPortable> portable_after_clear;
    DriveLister drives;
    /// Where this copy is installed (none for a developer build), asked again each time it
    /// matters; the start-up puts in the running program's own, tests a folder of their own.
    std::function<std::optional<core::InstallLayout>()> install_layout = [] {
        return std::optional<core::InstallLayout>();
    };
    std::optional<ShownText> update_note;
    std::optional<std::string> update_ready;
    std::optional<std::string> restart_version;
    /// When the last update check really started (the next one follows 12 hours later).
    std::optional<Instant> update_check_started;

    /// A session handle exists.
    bool has_session() const { return visit.session.has_value(); }
};

/// A failure line for the Diagnostics: one of the shell's texts with its values, or a line in the
/// words of the system or a library, shown as it is.
void note_error(AppState& state, ShownValue line);
void note_core_error(AppState& state, const core::CoreError& error);
void note_webview_error(AppState& state, const EngineError& error);

/// The visit was approved and its link is not live: lost, or an attempt started from lost has
/// not reached its own approval yet. Changes then wait in the Outbox and are sealed as eggs.
bool link_down_in_visit(const AppState& state);

/// "anon", "connecting", "approve", "warm", "synced", "syncing" or "lost".
std::string link_text(const AppState& state);

}  // namespace orva::desktop
