/*
 * Turns an offer into typed text and back. Encoding lays the fields out in a fixed order in one
 * binary record and writes that in base32 after the prefix; parsing undoes this step by step and
 * reads the fields in the same order, so the two must change together.
 */
#include "share/send_code.hpp"

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

std::string encode_send_code(const SendCode& code) {
    Bytes record;
    record.reserve(kSendCodeRecordBytes);
    put_u8(record, kSendCodeVersion);
    put_u64(record, code.expiry);
    put_bytes(record, code.key);
    put_bytes(record, code.address);
    put_u16(record, code.port);
    put_bytes(record, code.transfer_id);
    return std::string(kSendCodePrefix) + base32_encode(record);
}

Result<SendCode> parse_send_code(std::string_view text) {
    if (text.size() > kMaxSendCodeInput) return fail(CoreError::format());
    // Upper-casing comes before the prefix test, since the prefix is matched in capitals.
    std::string typed = ascii_upper(strip_whitespace(text));
    if (typed.size() <= 6 || !typed.starts_with(kSendCodePrefix))
        return fail(CoreError::rejected("not a Orva send code"));

    constexpr auto damaged = CoreError::rejected("this send code is damaged");
    auto record = base32_decode(std::string_view(typed).substr(kSendCodePrefix.size()));
    // Only 1 + 8 + 32 + 4 + 2 + 16 = 63 bytes pass, so the reads below use up the whole record.
    if (!record || record->size() != kSendCodeRecordBytes || (*record)[0] != kSendCodeVersion) return fail(damaged);
    ByteReader in(*record);
    SendCode code;
    auto read = [&]() -> Status {
        (void)ORVA_TRY(in.u8());
        code.expiry = ORVA_TRY(in.u64());
        code.key = ORVA_TRY(in.array<32>());
        code.address = ORVA_TRY(in.array<4>());
        code.port = ORVA_TRY(in.u16());
        code.transfer_id = ORVA_TRY(in.array<16>());
        return {};
    };
    if (!read()) return fail(damaged);
    return code;
}

bool is_private_ipv4(const IpAddress& address, bool allow_loopback) {
    if (address.is_v6) return false;
    auto a = address.bytes[0];
    auto b = address.bytes[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
           (allow_loopback && a == 127);
}

}  // namespace orva::core
