// The simulated phone: the phone's side of the link run inside the browser with a demonstration
// Wallet held in memory, listening on loopback, and the pump that turns its phone events into
// shell events for the page's phone panel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "app/events.hpp"
#include "phone/host_service.hpp"

namespace orva::desktop {

/// The running simulated phone: where it listens and the service. Dropping the last holder of
/// the service stops it.
struct SimPhone {
    std::string address;  // "127.0.0.1:<port>"
    std::uint16_t port = 0;
    core::CarryOnService service;
};

/// Builds the demonstration Wallet, starts the service on 127.0.0.1 with a free port and a
/// detached pump thread posting its events through `events`.
core::Result<SimPhone> start_sim_phone(UserEventSender events);

/// The pump: drains the service's phone events into shell events every 50 ms until the service
/// is gone or the loop has ended. Holds the service only for one round at a time.
void sim_event_pump(UserEventSender events, std::weak_ptr<core::CarryOnServiceState> service);

/// The shell event for one phone event text, or none for events the panel does not show.
std::optional<UserEvent> sim_event_for(std::string_view text);

/// The raw value of the first `"name":` in an event text: a quoted text without its quotes
/// (escapes are not read), or the text up to the next "," or "}".
std::optional<std::string> json_field(std::string_view text, std::string_view name);

/// The items of the event's list, each trimmed of blanks and quotes; empty ones dropped.
std::vector<std::string> json_list_items(std::string_view text);

/// An 8-bit RGB gradient PNG of `width` by `height`, compressed with stored blocks only.
std::vector<std::uint8_t> make_fixture_png(std::uint32_t width, std::uint32_t height);

/// Appends one PNG chunk (length, type, data and CRC-32) to `out`.
void png_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data);

/// The 3 MiB of numbered demonstration notes.
std::string long_notes_text();

/// The 60-second 440 Hz demonstration tone as a WAVE file.
std::vector<std::uint8_t> tone_wav();

}  // namespace orva::desktop
