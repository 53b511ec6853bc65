// The page passkey bridge's shell side: it takes the requests the bridge script queues in the
// page view, checks each against the page's own address, asks the phone's authenticator through
// the session, and answers the page that asked with what the phone said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/passkey_records.hpp"

namespace orva::desktop {

struct AppState;

/// A page's request sent to the phone and not yet answered: the page's own request id, the
/// nonce of the document that asked, the client data JSON built for it and the page address at
/// the moment of the request.
struct PendingPagePasskey {
    std::uint32_t page_request = 0;
    std::string nonce;
    std::string client_data;
    std::string url;
};

/// What the tick runs in the page view to take the bridge's queue.
inline constexpr std::string_view kPasskeyPollScript = "window.__orvaPasskey?window.__orvaPasskey.take():''";

/// Every 300 milliseconds on an http or https page, takes the bridge's queue; a result of at least
/// 3 bytes is posted as `PagePasskeyRequest` with the link generation.
void tick_passkey_poll(AppState& state);

/// Handles the poll's result, a JSON string literal of records joined by "|" (at most the first
/// 8 are handled): each one is dropped, answered at once or sent to the phone.
void on_passkey_request(AppState& state, std::string_view text);

/// The phone's answer to session request `request_id`, sent to the page that asked while it is
/// still at the address it asked from.
void on_passkey_answer(AppState& state, const core::PasskeyResponseRecord& record, std::uint32_t request_id);

/// Runs the bridge's `done` in the page view; `payload` is a JSON value as text.
void answer_page_passkey(AppState& state, std::uint32_t page_request, std::string_view nonce, std::string_view how,
                         std::string_view payload);

/// The session that carried the pending requests is gone: no answer will come for them, so each
/// page still at its address is told the request was not allowed.
void fail_page_passkeys(AppState& state);

/// "scheme://host[:port]" of an address with the host's ASCII capitals lowered, or empty when it
/// has no "://".
std::string page_origin(std::string_view url);

/// The longest start of a UTF-8 text of at most `limit` bytes that ends at a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

}  // namespace orva::desktop
