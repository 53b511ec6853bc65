// The page view's protections as the shell and the engine share them: the request filter's
// switch and counts, the permission grants, the page scripts, and what the engine reports about
// the page. The shell fills it in before the page view is made and keeps it; the WebKitGTK
// backend attaches its controls when it builds the view. UI thread only, but for the counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "engine/page_errors.hpp"
#include "engine/permission_grants.hpp"
#include "engine/request_rules.hpp"
#include "engine/web_view.hpp"
#include "privacy/filters.hpp"
#include "privacy/local_guard.hpp"

namespace orva::desktop {

/// The request filter's counts.
struct FilterCounts {
    std::uint32_t blocked = 0;  // refused as trackers
    std::uint32_t checked = 0;  // every request the filter saw
};

/// What the guard tells the shell.
struct GuardReport {
    /// Failure: a protection could not be put in place (for the list of internal failures).
    enum class Kind { PermissionAsked, CertificateError, NavigationError, Failure };
    Kind kind = Kind::NavigationError;
    std::string site;
    /// PermissionAsked: the kind's label; CertificateError: the reason; otherwise the text.
    std::string text;
    std::uint32_t permission = 0;
    /// CertificateError and NavigationError: the address that could not be shown.
    std::string address = {};
};

/// The engine's side of the protections, attached by the backend while the page view lives.
class ProtectionsBackend {
public:
    virtual ~ProtectionsBackend() = default;
    virtual void apply_tracker_blocking(bool on) = 0;
    virtual EngineResult<void> apply_banner_script(const std::optional<std::string>& script) = 0;
    virtual void apply_fingerprinting() = 0;
    virtual void apply_sensitive_sites() = 0;
    virtual void end_local_rights() = 0;
};

struct PageProtections {
    // Filled in by the shell before the page view is made.
    std::shared_ptr<const core::FilterSets> lists = std::make_shared<core::FilterSets>();
    /// The typed local host of the local-network rule, read before every navigation.
    std::shared_ptr<core::TypedLocalHost> typed_local_host = std::make_shared<core::TypedLocalHost>();
    /// Addresses cleaned of tracking parameters, counted with the shell's own.
    std::shared_ptr<std::atomic<std::uint32_t>> stripped = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<PermissionGrants> grants = std::make_shared<PermissionGrants>();
    /// The sensitive sites and their confirmations, read whenever the shell says they changed.
    std::function<std::vector<SensitiveHold>()> sensitive_holds;
    std::function<void(GuardReport)> on_report;
    /// A protection could not be put in place; the text says which and why.
    std::function<void(const std::string& text)> on_failure;
    /// The main frame committed this address.
    std::function<void(const std::string& uri)> on_commit;
    /// A main-frame load of this address was held back for a sensitive site.
    std::function<void(const std::string& uri)> on_sensitive_held;

    bool trackers_on = true;
    /// The language of the pages the engine shows in place of a page that failed.
    PageLanguage failure_language = PageLanguage::English;
    std::optional<std::string> banner_script;
    /// The form script, added once when the view is made.
    std::string tracking_params_script;
    /// The passkey bridge, added once when the view is made.
    std::string passkey_script;
    /// The fingerprinting script with the fonts filled in ("__ORVA_SEED__" is filled per site
    /// inside the engine); none while the switch is off.
    std::optional<std::string> fingerprint_script;
    core::Key32 fingerprint_secret;

    // Kept by the engine.
    std::atomic<std::uint32_t> blocked{0};
    std::atomic<std::uint32_t> checked{0};
    /// Permission requests the guard allowed (for the diagnostics).
    std::atomic<std::uint32_t> permissions_allowed{0};
    ProtectionsBackend* backend = nullptr;

    /// The request filter's counts, for the privacy panel.
    FilterCounts counts() const { return {blocked.load(), checked.load()}; }
    void reset_counts() {
        blocked.store(0);
        checked.store(0);
    }

    // The shell's switches; each takes effect in the engine once the page view exists.
    void set_tracker_blocking(bool on) {
        trackers_on = on;
        if (backend) backend->apply_tracker_blocking(on);
    }
    EngineResult<void> set_banner_script(std::optional<std::string> script) {
        banner_script = std::move(script);
        return backend ? backend->apply_banner_script(banner_script) : EngineResult<void>{};
    }
    void set_fingerprinting(std::optional<std::string> script, core::Key32 secret) {
        fingerprint_script = std::move(script);
        fingerprint_secret = std::move(secret);
        if (backend) backend->apply_fingerprinting();
    }
    void sensitive_sites_changed() {
        if (backend) backend->apply_sensitive_sites();
    }
    /// The page that holds local-network rights loses them (the owner went home).
    void end_local_rights() {
        if (backend) backend->end_local_rights();
    }
};

}  // namespace orva::desktop
