/*
 * Turns passkey requests and answers into length-prefixed binary records and back, with one
 * `Format` error for a field that breaks its limit. The encoders test the fields before they write
 * and the total size last. The decoders take the fields in the same order as the encoders put
 * them, so both halves of a pair have to change together. Variable-length fields go through
 * `read_str16_checked` or `read_bytes16`, and bytes left over at the end make a record invalid.
 */
#include "link/passkey_records.hpp"

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kRequestMagic = "ORWA1";
constexpr std::string_view kResponseMagic = "ORWB1";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_plain_text(std::string_view text) {
    // Steps by the decoded length, so `at` stays on a character boundary; an invalid sequence
    // returns before its length is used. Empty text passes.
    for (std::size_t at = 0; at < text.size();) {
        auto ch = decode_utf8_char(text, at);
        if (!ch.valid || is_control(ch.code_point)) return false;
        at += ch.length;
    }
    return true;
}

// A u16-length byte string of `min` to `max` bytes.
Result<Bytes> read_bytes16(ByteReader& in, std::size_t min, std::size_t max) {
    // Reads on a copy of the cursor, so a field that is too long, cut off or too short leaves `in`
    // where it was. The bytes are copied out and do not depend on the record's buffer.
    ByteReader probe = in;
    auto bytes = ORVA_TRY(probe.view16(max));
    if (bytes.size() < min) return fail(CoreError::format());
    in = probe;
    return Bytes(bytes.begin(), bytes.end());
}

bool is_kind(std::uint8_t kind) { return kind == passkey_kind::kCreate || kind == passkey_kind::kGet; }

}  // namespace

bool is_valid_rp_id(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    for (char ch : text) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
        if (!ok) return false;
    }
    if (text.front() == '-' || text.front() == '.' || text.back() == '-' || text.back() == '.') return false;
    // "a..b" passes the alphabet and end checks, so empty labels inside need their own test.
    if (text.find("..") != std::string_view::npos) return false;
    return text.find('.') != std::string_view::npos || text == "localhost";
}

bool has_bad_plain_texts(std::span<const std::string_view> texts) {
    for (auto text : texts)
        if (text.size() > kMaxPasskeyText || !is_plain_text(text)) return true;
    return false;
}

Result<std::string_view> read_str16_checked(ByteReader& reader, std::size_t max) {
    ByteReader probe = reader;
    auto text = as_text(ORVA_TRY(probe.view16(max)));
    // Checked before the cursor moves, so refused text is not consumed.
    if (!is_plain_text(text)) return fail(CoreError::format());
    reader = probe;
    return text;
}

Result<Bytes> encode_passkey_request(const PasskeyRequestRecord& request) {
    auto format = fail(CoreError::format());
    if (!is_kind(request.kind) || !is_valid_rp_id(request.rp_id)) return format;
    if (request.credential_ids.size() > kMaxCredentialIds) return format;
    for (const auto& id : request.credential_ids)
        if (id.empty() || id.size() > kMaxCredentialId) return format;
    // A sign-in has none of these fields in its record, so for that kind they are neither checked
    // nor written, whatever they hold.
    if (request.kind == passkey_kind::kCreate) {
        if (request.user_handle.empty() || request.user_handle.size() > kMaxUserHandle) return format;
        const std::string_view texts[] = {request.rp_name, request.user_name, request.display_name};
        if (has_bad_plain_texts(texts)) return format;
    }

    Bytes out;
    put_text(out, kRequestMagic);
    put_u8(out, request.kind);
    put_bytes16(out, as_bytes(request.rp_id));
    put_bytes(out, request.client_data_hash);
    if (request.kind == passkey_kind::kCreate) {
        put_bytes16(out, as_bytes(request.rp_name));
        put_bytes16(out, request.user_handle);
        put_bytes16(out, as_bytes(request.user_name));
        put_bytes16(out, as_bytes(request.display_name));
    }
    // The cast loses nothing: the count was held to `kMaxCredentialIds` above.
    put_u16(out, static_cast<std::uint16_t>(request.credential_ids.size()));
    for (const auto& id : request.credential_ids) put_bytes16(out, id);
    // The field limits alone do not keep a record small enough: 64 ids of 1,023 bytes, each with a
    // 2-byte length, already take 65,600 bytes.
    if (out.size() > kMaxPasskeyRecord) return format;
    return out;
}

Result<PasskeyRequestRecord> decode_passkey_request(ByteView record) {
    // Six bytes are the five of the magic and the kind; the reads below find later truncation.
    if (record.size() > kMaxPasskeyRecord || record.size() < 6) return fail(CoreError::format());
    ByteReader in(record);
    ORVA_TRY(in.expect(kRequestMagic));
    PasskeyRequestRecord request;
    request.kind = ORVA_TRY(in.u8());
    if (!is_kind(request.kind)) return fail(CoreError::format());
    request.rp_id = std::string(ORVA_TRY(read_str16_checked(in, 253)));
    request.client_data_hash = ORVA_TRY(in.array<32>());
    if (request.kind == passkey_kind::kCreate) {
        request.rp_name = std::string(ORVA_TRY(read_str16_checked(in, kMaxPasskeyText)));
        // An empty handle gets through this read and is refused once both names have been read.
        request.user_handle = ORVA_TRY(read_bytes16(in, 0, kMaxUserHandle));
        request.user_name = std::string(ORVA_TRY(read_str16_checked(in, kMaxPasskeyText)));
        request.display_name = std::string(ORVA_TRY(read_str16_checked(in, kMaxPasskeyText)));
        if (request.user_handle.empty()) return fail(CoreError::format());
    }
    auto count = ORVA_TRY(in.u16());
    // Tested before the loop, since a u16 could ask for up to 65,535 ids.
    if (count > kMaxCredentialIds) return fail(CoreError::format());
    for (std::uint16_t i = 0; i < count; ++i)
        request.credential_ids.push_back(ORVA_TRY(read_bytes16(in, 1, kMaxCredentialId)));
    // The id was read only as plain text, so its stricter host-name rule is applied here.
    if (!in.at_end() || !is_valid_rp_id(request.rp_id)) return fail(CoreError::format());
    return request;
}

Result<Bytes> encode_passkey_response(const PasskeyResponseRecord& response) {
    // The statuses run without gaps from 0 to `kBadRequest`, so one comparison covers them; a new
    // status at the end has to move this bound here and in the decoder.
    if (response.status > passkey_status::kBadRequest || !is_kind(response.kind) ||
        response.data.size() > kMaxPasskeyRecord || response.signature.size() > kMaxPasskeySignature ||
        response.user_handle.size() > kMaxUserHandle)
        return fail(CoreError::format());
    Bytes out;
    // 29 is the fixed part: 5 for the magic, 1 each for status and kind, 16 for the credential id
    // and 2 for each of three lengths.
    out.reserve(29 + response.data.size() + response.signature.size() + response.user_handle.size());
    put_text(out, kResponseMagic);
    put_u8(out, response.status);
    put_u8(out, response.kind);
    put_bytes(out, response.credential_id);
    put_bytes16(out, response.data);
    put_bytes16(out, response.signature);
    put_bytes16(out, response.user_handle);
    // Data of 8,192 bytes passes its own limit but makes a record of at least 8,221, so the total
    // is tested too.
    if (out.size() > kMaxPasskeyRecord) return fail(CoreError::format());
    return out;
}

Result<PasskeyResponseRecord> decode_passkey_response(ByteView record) {
    if (record.size() > kMaxPasskeyRecord) return fail(CoreError::format());
    ByteReader in(record);
    ORVA_TRY(in.expect(kResponseMagic));
    PasskeyResponseRecord response;
    response.status = ORVA_TRY(in.u8());
    if (response.status > passkey_status::kBadRequest) return fail(CoreError::format());
    response.kind = ORVA_TRY(in.u8());
    if (!is_kind(response.kind)) return fail(CoreError::format());
    response.credential_id = ORVA_TRY(in.array<16>());
    response.data = ORVA_TRY(read_bytes16(in, 0, kMaxPasskeyRecord));
    response.signature = ORVA_TRY(read_bytes16(in, 0, kMaxPasskeySignature));
    response.user_handle = ORVA_TRY(read_bytes16(in, 0, kMaxUserHandle));
    if (!in.at_end()) return fail(CoreError::format());
    return response;
}

}  // namespace orva::core
