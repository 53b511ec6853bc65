// A visit with a Portable drive's Wallet: the drive served by the in-process service and reached
// over the local pipe as a phone would be, what the shell does with the Portable workers'
// reports and with the phone's key for a drive, and the Portable part of the pushed state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/state.hpp"
#include "base/secret.hpp"
#include "computer/browser_session.hpp"

namespace orva::desktop {

/// Whether the drive text names one of the listed removable drives, compared as paths
/// component by component (a trailing "/" aside).
bool is_known_portable_drive(std::string_view drive, const std::vector<std::string>& drives);

/// The removable drives' mount points, as the drive lister has them now.
std::vector<std::string> removable_drive_roots(AppState& state);

/// A core error's display text without a leading "rejected: ".
std::string without_rejected(std::string_view text);

/// Starts the in-process service on the drive's Wallet (no listener, this process only) and the
/// worker that reaches it, as a new connection attempt. A failure is shown and changes nothing.
void open_portable_session(AppState& state, const std::string& drive, const core::Key32& ark);

/// The make worker's report: the phone key is kept only by a non-guest session of the Wallet the
/// drive was made from; a drive that then has no way to open is removed.
void on_portable_made(AppState& state, event::PortableMade& e);

/// The open worker's report. A visit that started or lost its link while the passphrase was
/// checked ends first, so that the drive's session never takes that visit's Outbox or approval.
void on_portable_opened(AppState& state, event::PortableOpened& e);

/// Opens the unlocked drive now when no visit is under way; otherwise ends that visit as the
/// owner's "go" does and keeps the drive for `open_portable_after_clear`.
void open_portable_after_visit(AppState& state, event::OpenedPortable opened);

/// The page's browsing data of the last visit is cleared (or could not be): a drive waiting
/// for it opens, or is let go.
void open_portable_after_clear(AppState& state, bool cleared);

/// The range that answers the pending read of the phone's key for a drive: the drive is
/// unlocked with it, the phone's visit ends and then the drive's opens. False for any other
/// range.
bool take_portable_key_range(AppState& state, const core::session_event::RangeArrived& range);

/// The "portable" part of the pushed state: the removable drives and what is under way.
void add_portable_fields(nlohmann::ordered_json& portable, const AppState& state);

}  // namespace orva::desktop
