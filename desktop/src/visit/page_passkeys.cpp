/*
 * Carries passkey requests from the open page to the phone and brings the answers back. A
 * throttled tick runs the bridge script and posts its result to the loop; the handler splits that
 * text into records, and each is dropped, answered at once or sent through the session. A sent
 * request waits in `state.visit.passkey_requests` under the session's request id until the phone's
 * answer removes it or the session's end empties the map. Answers go back through one script call
 * that names the page's own request id and the asking document's nonce.
 */
#include "visit/page_passkeys.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "app/addresses.hpp"
#include "app/script_json.hpp"
#include "app/state.hpp"
#include "app/state_push.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "computer/browser_session.hpp"
#include "phone/passkeys.hpp"
#include "visit/login_fill.hpp"
#include "visit/page_answers.hpp"

namespace orva::desktop {

namespace {

constexpr std::size_t kMaxPollText = 65'536;
constexpr std::size_t kMaxRecordsPerPoll = 8;
constexpr std::size_t kRecordFields = 12;
constexpr std::size_t kNonceSize = 32;
constexpr auto kPollInterval = std::chrono::milliseconds(300);

constexpr std::string_view kWrongRpId = "This site cannot use passkeys for that name.";
constexpr std::string_view kNoEs256 = "Orva passkeys use ES256, which this site does not accept.";
constexpr std::string_view kAlreadyThere = "A passkey for this account is already in your Wallet.";

// Quotes and backslashes are outside this set, so a JSON string literal that passes holds no
// escapes and its inner text can be used as it stands.
bool poll_character(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!%&'()*-._|~").find(c) != std::string_view::npos;
}

// Empty pieces are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result is never empty. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

/// A document's nonce as the bridge draws it: 32 lower-case hex digits.
bool is_nonce(std::string_view text) {
    if (text.size() != kNonceSize) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

/// The credential ids of field 10: an empty field lists none; every piece must decode to bytes.
std::optional<std::vector<core::Bytes>> credential_ids(std::string_view field) {
    std::vector<core::Bytes> out;
    if (field.empty()) return out;
    for (auto piece : split(field, ',')) {
        auto id = core::base64url_decode(piece);
        // One bad piece refuses the whole list, and so does an id beyond the limit; a list of
        // exactly `kMaxCredentialIds` passes because the size is tested before the push.
        if (!id || id->empty() || out.size() == core::kMaxCredentialIds) return std::nullopt;
        out.push_back(std::move(*id));
    }
    return out;
}

// The result includes its JSON quotes, so callers can join it straight into an object's text.
std::string b64(core::ByteView bytes) { return json_string(core::base64url_encode(bytes)); }
std::string b64(std::string_view text) { return b64(core::as_bytes(text)); }

// Until the page's request id and nonce have been read there is nobody to answer, so earlier
// failures drop the record silently. From the `answer` lambda on, each refusal goes back to the
// page under an error name.
void handle_record(AppState& state, std::string_view text, const std::string& origin, const std::string& site) {
    std::vector<core::SecretString> fields;
    for (auto raw : split(text, '&')) {
        // Decoding comes after the split, so a "%26" inside a field becomes "&" without starting a
        // new field.
        auto decoded = percent_decode(raw);
        if (!decoded) return;
        fields.push_back(std::move(*decoded));
    }
    if (fields.size() != kRecordFields) return;
    // Field numbers start at 1: `field(12)` is `fields[11]`, the last one. The count check above
    // keeps these indexes in range.
    auto field = [&](std::size_t n) { return fields[n - 1].view(); };
    auto page_request = parse_u32(field(1));
    if (!page_request) return;
    bool create = field(2) == "create";
    if (!create && field(2) != "get") return;
    // `origin` comes from the address open now, so a record naming another origin, such as one
    // left by a page since navigated away from, goes no further.
    if (field(3) != origin) return;
    std::string nonce(field(12));
    if (!is_nonce(nonce)) return;
    auto answer = [&](std::string_view how, std::string_view payload) {
        answer_page_passkey(state, *page_request, nonce, how, payload);
    };

    // An empty name means the page's own site. The match below uses the lowered form, which is
    // also what the phone receives.
    std::string rp_id = field(4).empty() ? site : core::ascii_lower(field(4));
    if (!core::rp_id_matches_origin(rp_id, site)) return answer("SecurityError", json_string(kWrongRpId));
    auto challenge = field(5);
    // The limits count base64url characters, not bytes: 16 characters carry 12 bytes and 1024
    // carry 768.
    if (challenge.size() < 16 || challenge.size() > 1024 || !core::base64url_decode(challenge))
        return answer("TypeError", "null");
    const auto& visit = state.visit;
    // A Portable drive's Wallet has no authenticator behind it: the platform's is asked instead.
    if (!visit.session || visit.link_state != LinkState::Live || visit.guest_until || visit.portable)
        return answer("fallback", "null");
    // Tested after the fallback, so this refusal is given only when the phone would have been the
    // one to make the passkey.
    if (create && field(11) != "1") return answer("NotSupportedError", json_string(kNoEs256));
    auto ids = credential_ids(field(10));
    if (!ids) return answer("TypeError", "null");

    core::PasskeyRequestRecord request;
    request.kind = create ? core::passkey_kind::kCreate : core::passkey_kind::kGet;
    request.rp_id = rp_id;
    // The phone gets only the hash of this text, and its signature covers that hash. The exact
    // text is therefore kept in the pending entry and returned to the page; building it again with
    // any difference would break verification.
    std::string client_data = core::client_data_json(create, challenge, origin);
    request.client_data_hash = core::sha256_digest(core::as_bytes(client_data));
    if (create) {
        request.rp_name = cut_at_character(field(6), core::kMaxPasskeyText);
        // A user handle that does not decode becomes empty here, while over-long names are
        // shortened, not refused.
        request.user_handle = core::base64url_decode(field(7)).value_or(core::Bytes{});
        request.user_name = cut_at_character(field(8), core::kMaxPasskeyText);
        request.display_name = cut_at_character(field(9), core::kMaxPasskeyText);
    }
    request.credential_ids = std::move(*ids);
    // A trial encoding whose bytes are thrown away: a request that cannot be encoded is answered
    // now, before anything reaches the session or the pending map.
    if (!core::encode_passkey_request(request)) return answer("TypeError", "null");

    auto id = core::request_passkey(*state.visit.session, std::move(request));
    // The key is the session's id, the one the phone's answer carries; the page's own id is kept
    // inside the entry. The address is stored to notice later that the page has changed.
    state.visit.passkey_requests[id] = {*page_request, std::move(nonce), std::move(client_data), state.visit.url};
    ui_toast(state, {UiText::passkey_approve, {rp_id}});
}

}  // namespace

std::string_view cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[cut]` is the first byte left out. While it is a continuation byte the cut would split
    // a character, so it moves back: for the bytes 61 C3 A9 and a limit of 2, byte 2 is A9, so the
    // cut becomes 1 and "a" remains.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string page_origin(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = url.substr(scheme_end + 3);
    auto host = rest.substr(0, rest.find_first_of("#/?"));
    return std::string(url.substr(0, scheme_end)) + "://" + core::ascii_lower(host);
}

void tick_passkey_poll(AppState& state) {
    auto now = state.now();
    if (now - state.views.last_passkey_poll < kPollInterval) return;
    // Set before the page is looked at, so ticks on other kinds of page are throttled too.
    state.views.last_passkey_poll = now;
    const auto& url = state.visit.url;
    if (!state.views.page_view || !(url.starts_with("https://") || url.starts_with("http://"))) return;
    // The script's result comes later through a callback, which holds copies of the sender and the
    // generation instead of a reference to the state. The generation is the one at the time of the
    // poll.
    auto sender = state.loop_sender;
    auto generation = state.phone.link_generation;
    state.views.page_view->run_script(std::string(kPasskeyPollScript), [sender, generation](ScriptResult result) {
        // An empty queue comes back as two quote characters, so 3 bytes means at least one
        // character between them.
        if (result.ok && result.text.size() >= 3)
            sender.post(event::PagePasskeyRequest{std::move(result.text), generation});
    });
}

void on_passkey_request(AppState& state, std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"' || text.size() - 2 > kMaxPollText) return;
    auto inner = text.substr(1, text.size() - 2);
    // A single character outside the set discards the whole poll, not just its record.
    for (char c : inner)
        if (!poll_character(c)) return;
    std::string origin = page_origin(state.visit.url);
    auto site = current_login_site(state);
    if (origin.empty() || !site) return;
    auto records = split(inner, '|');
    // Records past the eighth get no answer. An empty record, as a trailing "|" would leave,
    // splits into one field and is dropped by the field count.
    if (records.size() > kMaxRecordsPerPoll) records.resize(kMaxRecordsPerPoll);
    for (auto record : records) handle_record(state, record, origin, *site);
}

void on_passkey_answer(AppState& state, const core::PasskeyResponseRecord& record, std::uint32_t request_id) {
    auto found = state.visit.passkey_requests.find(request_id);
    if (found == state.visit.passkey_requests.end()) return;
    auto pending = std::move(found->second);
    // Removed before any answer is given, so a second answer with the same id finds nothing and
    // the page is answered at most once.
    state.visit.passkey_requests.erase(found);
    if (state.visit.url != pending.url) return;  // the page has gone
    auto answer = [&](std::string_view how, std::string_view payload) {
        answer_page_passkey(state, pending.page_request, pending.nonce, how, payload);
    };
    switch (record.status) {
        case core::passkey_status::kDone: break;
        case core::passkey_status::kAlreadyRegistered: return answer("InvalidStateError", json_string(kAlreadyThere));
        default: return answer("NotAllowedError", "null");
    }
    std::string client_data = b64(pending.client_data);
    // `record.data` differs by kind: for a creation it is the attestation object, from which the
    // authenticator data and public key are extracted; for a sign-in it is the authenticator data
    // itself.
    if (record.kind == core::passkey_kind::kCreate) {
        auto auth_data = core::find_auth_data(record.data);
        auto public_key = core::spki_from_cose_key(record.data);
        if (!auth_data || !public_key) return answer("UnknownError", "null");
        answer("ok", "{\"id\":" + b64(record.credential_id) + ",\"clientDataJSON\":" + client_data +
                         ",\"attestationObject\":" + b64(record.data) + ",\"authenticatorData\":" + b64(*auth_data) +
                         ",\"publicKey\":" + b64(*public_key) + "}");
        ui_toast(state, UiText::passkey_saved);
        return;
    }
    answer("ok", "{\"id\":" + b64(record.credential_id) + ",\"clientDataJSON\":" + client_data +
                     ",\"authenticatorData\":" + b64(record.data) + ",\"signature\":" + b64(record.signature) +
                     ",\"userHandle\":" + b64(record.user_handle) + "}");
}

void answer_page_passkey(AppState& state, std::uint32_t page_request, std::string_view nonce, std::string_view how,
                         std::string_view payload) {
    if (!state.views.page_view) return;
    // The `&&` makes the call do nothing on a page without the bridge. `how` and `nonce` are
    // quoted here, but `payload` is pasted in unchanged, so callers must pass finished JSON such
    // as "null".
    state.views.page_view->run_script("window.__orvaPasskey&&window.__orvaPasskey.done(" +
                                      std::to_string(page_request) + "," + json_string(how) + "," +
                                      std::string(payload) + "," + json_string(nonce) + ")");
}

void fail_page_passkeys(AppState& state) {
    // The entries are moved to a local map first, so the shared one is already empty while answers
    // go out; `clear` is needed because a moved-from map has no specified content.
    auto pending = std::move(state.visit.passkey_requests);
    state.visit.passkey_requests.clear();
    for (const auto& [id, request] : pending)
        if (request.url == state.visit.url)
            answer_page_passkey(state, request.page_request, request.nonce, "NotAllowedError", "null");
}

}  // namespace orva::desktop
