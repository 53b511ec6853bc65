/*
 * Turns a relay meeting into text that can be typed or scanned, and back. The binary record holds
 * version, expiry, computer key, meeting id and a length-prefixed server address, and the writer
 * and reader must keep the same order. Acceptance parses the code, checks expiry and then the
 * server, and calls the join callback only when all have passed.
 */
#include "link/codes.hpp"

#include <chrono>
#include <cstring>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kPrefix = "ORVA1:";
constexpr std::uint8_t kVersion = 1;
// 1 version + 8 expiry + 32 key + 16 meeting id + 1 server length.
constexpr std::size_t kFixedBytes = 58;

// Trims white space at both ends, drops every trailing "/", lower-cases ASCII letters.
std::string normalised_server(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    return ascii_lower(trimmed);
}

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative count cast to unsigned would become a huge time and make every code look expired.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

Result<std::string> encode_connection_code(const ConnectionCode& code) {
    if (code.server.size() > kMaxRelayAddressBytes) return fail(CoreError::format());
    Bytes record;
    record.reserve(kFixedBytes + code.server.size());
    put_u8(record, kVersion);
    put_u64(record, code.expiry);
    put_bytes(record, code.computer_key);
    put_bytes(record, code.meeting_id);
    // The size check at the top keeps the length within this one byte.
    put_u8(record, static_cast<std::uint8_t>(code.server.size()));
    put_text(record, code.server);
    return std::string(kPrefix) + base32_encode(record);
}

Result<ConnectionCode> parse_connection_code(std::string_view text) {
    std::string code = ascii_upper(strip_whitespace(text));
    if (code.size() <= 5 || !code.starts_with(kPrefix)) return fail(CoreError::rejected("not a Orva connection code"));
    if (code.size() > kMaxConnectionCodeChars) return fail(CoreError::format());

    auto record = base32_decode(std::string_view(code).substr(kPrefix.size()));
    constexpr auto damaged = CoreError::rejected("this connection code is damaged");
    if (!record) return fail(damaged);
    ByteReader in(*record);
    ConnectionCode out;
    // ORVA_TRY returns from the enclosing function, so the lambda catches every short read and the
    // caller reports them all as a damaged code.
    auto fixed = [&]() -> Status {
        if (ORVA_TRY(in.u8()) != kVersion) return fail(damaged);
        out.expiry = ORVA_TRY(in.u64());
        out.computer_key = ORVA_TRY(in.array<32>());
        out.meeting_id = ORVA_TRY(in.array<16>());
        auto server_length = ORVA_TRY(in.u8());
        // The server must fill the rest exactly; missing and surplus bytes are both refused.
        if (in.remaining() != server_length) return fail(damaged);
        return {};
    }();
    if (!fixed) return fail(damaged);
    out.server = std::string(as_text(in.rest()));
    if (!is_valid_utf8(out.server)) return fail(CoreError::format());
    out.server = ascii_lower(out.server);
    if (!is_relay_address(out.server)) return fail(CoreError::rejected("this connection code names no usable server"));
    return out;
}

Status accept_connection_code(std::string_view code_text, std::string_view own_server, std::uint64_t now,
                              const StartRelayJoin& start_join) {
    auto code = ORVA_TRY(parse_connection_code(code_text));
    // The expiry second itself is already too late: a code with expiry 1000 is refused at 1000 and
    // accepted at 999.
    if (now >= code.expiry) return fail(CoreError::rejected("this code has expired: show a new one on the computer"));
    auto own = normalised_server(own_server);
    // An empty own server is refused first, so a phone with no server set never matches.
    if (own.empty() || own != normalised_server(code.server))
        return fail(CoreError::rejected("this code uses a different server than yours"));
    start_join(RelayJoin{std::move(code.server), code.meeting_id, code.computer_key, now});
    return {};
}

Status accept_connection_code(std::string_view code_text, std::string_view own_server,
                              const StartRelayJoin& start_join) {
    return accept_connection_code(code_text, own_server, unix_now(), start_join);
}

}  // namespace orva::core
