// Where the shell meets the page view's protections: it fills them in from its own state when
// the web views are built, renews the fingerprinting keys at every reset, and reads the request
// filter's counts for the privacy panel.
#pragma once

#include <memory>

#include "engine/page_protections.hpp"
#include "app/state.hpp"

namespace orva::desktop {

/// The protections for a new page view: the shell's lists, local-network rule, grants, counter of
/// cleaned addresses and sensitive sites, the three page scripts with the current switches, and
/// the callbacks that post what the engine reports.
std::shared_ptr<PageProtections> make_page_protections(AppState& state);

/// The request filter's counts (zero before the page view exists).
FilterCounts page_filter_counts(const AppState& state);

/// After a session: the counts start again, the grants go, and the fingerprinting script gets a
/// new visit secret (with the switch as it is).
void reset_page_protections(AppState& state);

/// The owner's language as the display settings give it; without them, the system's (Spanish
/// when the first of LC_ALL, LC_MESSAGES and LANG that is set begins "es").
PageLanguage owner_language(const AppState& state);

/// The page view's own pages (a page that failed) speak the owner's language from now on.
void set_page_language(AppState& state);

/// The privacy switches of the Rivu panel, stored in the shell and applied to the page view when it
/// exists: the request filter (with the engine's tracking prevention), the cookie-banner script
/// (the engine's refusal when it cannot be put in place), the fingerprinting script with the
/// visit's secret.
void set_tracker_switch(AppState& state, bool on);
EngineResult<void> set_banner_switch(AppState& state, bool on);
void set_fingerprint_switch(AppState& state, bool on);

/// The page shown loses its local-network rights, in the proxy and in the engine (the owner went
/// home); an address typed since keeps its own.
void end_local_network_rights(AppState& state);

/// The sensitive sites as the request filter holds them: each entry with the end of its last
/// confirmation on the monotonic clock in microseconds, 0 when it needs one.
std::vector<SensitiveHold> sensitive_holds(SensitiveSiteState& sites);

}  // namespace orva::desktop
