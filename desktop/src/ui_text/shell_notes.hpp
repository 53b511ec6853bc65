// The short notes the shell keeps as plain English (who the link is with, the page profile's state,
// which tracker list is in use, why a certificate was refused) read back as the shell's texts, so the page can show them in the
// owner's language.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "ui_text/messages.hpp"

namespace orva::desktop {

/// The first of `candidates` whose English, each "{}" standing for any text, is exactly `text`,
/// with the texts that stood in for its values; none when no candidate fits.
std::optional<ShownText> match_shown_text(std::string_view text, std::span<const UiText> candidates);

/// Who the link is with, when it is one of the shell's own words (an address is none).
std::optional<ShownText> peer_label_text(std::string_view label);
/// The tracker list's note for the Diagnostics.
std::optional<ShownText> list_note_text(std::string_view note);
/// What became of the tracker list at an update check.
std::optional<ShownText> tracker_status_text(std::string_view status);
/// Why the page view refused a server certificate.
std::optional<ShownText> certificate_reason_text(std::string_view reason);

}  // namespace orva::desktop
