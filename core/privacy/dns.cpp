/*
 * Checks host names, writes DNS queries and reads the answers into addresses and a cache time; it
 * sends nothing and keeps no state. A caller must give parse_dns_answer the same host and type as
 * build_dns_query, because the question echoed in the answer is compared with them. Malformed
 * messages come back as format errors, and answers to another question as rejections.
 */
#include "privacy/dns.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxAnswerBytes = 16384;
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxNameSteps = 128;
constexpr std::uint32_t kLongestCacheTime = 3600;
constexpr std::uint32_t kShortestCacheTime = 60;

// Gives names one form for comparison and sending: "Example.COM." becomes "example.com".
std::string lower_without_final_dot(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return ascii_lower(host);
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_dns_name(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxNameBytes) return false;
    if (parse_ip_address(text)) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view label = text.substr(start,
                                             dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label catches a leading dot and "a..b". The limit of 63 also keeps the length
        // byte below 64, where its top bits would take on another meaning.
        if (label.empty() || label.size() > 63) return false;
        if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

Result<Bytes> build_dns_query(std::string_view host, std::uint16_t type) {
    if (!is_dns_name(host) || (type != kDnsTypeA && type != kDnsTypeAaaa)) {
        return fail(CoreError::rejected("not a host name Orva looks up"));
    }
    std::string name = lower_without_final_dot(host);
    Bytes out;
    out.reserve(256);
    // parse_dns_answer requires this same ID of 0 in the answer.
    put_u16(out, 0);       // ID
    put_u16(out, 0x0100);  // recursion desired
    put_u16(out, 1);       // QDCOUNT
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 1);  // ARCOUNT: the OPT record
    std::size_t start = 0;
    // For "a.bc" this writes 1, "a", 2, "bc". The last label sets start to one past the size,
    // which ends the loop.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        put_u8(out, static_cast<std::uint8_t>(dot - start));
        put_text(out, std::string_view(name).substr(start, dot - start));
        start = dot + 1;
    }
    put_u8(out, 0);
    put_u16(out, type);
    put_u16(out, 1);  // IN
    put_u8(out, 0);   // OPT: root name
    put_u16(out, 41);
    put_u16(out, 1232);  // UDP payload size
    put_u32(out, 0);
    // Adds the option data length (2) and the padding header (4) still to be written, so that the
    // whole query is a multiple of 128 bytes and its size tells less about the name. For
    // "example.com" 38 bytes are written so far: 44 unpadded, 84 of padding, 128 in all.
    std::size_t unpadded = out.size() + 2 + 4;
    auto padding = static_cast<std::uint16_t>((128 - unpadded % 128) % 128);
    put_u16(out, static_cast<std::uint16_t>(4 + padding));
    put_u16(out, 12);  // Padding option
    put_u16(out, padding);
    out.resize(out.size() + padding, 0);
    return out;
}

Result<std::pair<std::string, std::size_t>> read_dns_name(ByteView message, std::size_t position) {
    std::string text;
    std::size_t at = position;
    // Where the name ends in the message itself. It is set at the first pointer or the final zero
    // byte, and later jumps must not change it, since the caller goes on reading from there.
    std::optional<std::size_t> after;
    std::size_t steps = 0;
    while (true) {
        if (at >= message.size()) return fail(CoreError::format());
        std::uint8_t length = message[at];
        if (length == 0) {
            if (!after) after = at + 1;
            break;
        }
        // Backward pointers alone do not rule out a loop: labels read after a jump can lead
        // forward to the same pointer again. Counting labels and pointers together bounds the
        // work.
        if (++steps > kMaxNameSteps) return fail(CoreError::format());
        if (length >= 192) {
            if (at + 1 >= message.size()) return fail(CoreError::format());
            // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to 12,
            // the first name after the header.
            std::size_t target = (static_cast<std::size_t>(length & 0x3f) << 8) | message[at + 1];
            if (target >= at) return fail(CoreError::format());
            if (!after) after = at + 2;
            at = target;
            continue;
        }
        if (length >= 64) return fail(CoreError::format());
        if (at + 1 + length > message.size()) return fail(CoreError::format());
        if (!text.empty()) text.push_back('.');
        for (std::size_t i = 0; i < length; ++i) {
            std::uint8_t byte = message[at + 1 + i];
            if (byte < 0x80) {
                text.push_back(ascii_lower(static_cast<char>(byte)));
            } else {  // the Latin-1 character of that value, in UTF-8
                // 0xE9, for example, becomes 0xC3 0xA9.
                text.push_back(static_cast<char>(0xc0 | (byte >> 6)));
                text.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
            }
        }
        if (text.size() > kMaxNameBytes) return fail(CoreError::format());
        at += 1 + length;
    }
    return std::pair{std::move(text), *after};
}

Result<DnsAnswer> parse_dns_answer(ByteView message, std::string_view host, std::uint16_t type) {
    if (message.size() < 12 || message.size() > kMaxAnswerBytes) return fail(CoreError::format());
    ByteReader header(message);
    auto id = ORVA_TRY(header.u16());
    auto flags = ORVA_TRY(header.u16());
    auto questions = ORVA_TRY(header.u16());
    auto records = ORVA_TRY(header.u16());
    bool is_response = (flags & 0x8000) != 0;
    unsigned opcode = (flags >> 11) & 0xf;
    bool truncated = (flags & 0x0200) != 0;
    if (id != 0 || !is_response || opcode != 0 || truncated || questions != 1) return fail(CoreError::format());

    constexpr auto other_question = CoreError::rejected("the answer is for another question");
    auto [question, question_end] = ORVA_TRY(read_dns_name(message, 12));
    // read_dns_name has already lowered the case, so an echo in other capitals still matches.
    if (question != lower_without_final_dot(host)) return fail(other_question);
    ByteReader in(message.subspan(question_end));
    auto question_type = ORVA_TRY(in.u16());
    auto question_class = ORVA_TRY(in.u16());
    if (question_type != type || question_class != 1) return fail(other_question);
    unsigned rcode = flags & 0xf;
    // Code 3 says the name does not exist. That is a usable answer with no addresses, not a
    // failure, and it is kept for the shortest time.
    if (rcode == 3) return DnsAnswer{{}, kShortestCacheTime};
    if (rcode != 0) return fail(CoreError::rejected("the resolver could not answer"));

    DnsAnswer answer;
    std::uint32_t smallest_ttl = kLongestCacheTime;
    // The reader counts from question_end, so its position is added to get back to an offset in
    // the whole message.
    std::size_t at = question_end + in.position();
    for (std::uint16_t i = 0; i < records; ++i) {
        // The owner name is read only to get past it and is not compared with the host, so
        // addresses listed under an alias's target are collected too.
        at = ORVA_TRY(read_dns_name(message, at)).second;
        ByteReader record(message.subspan(at));
        auto record_type = ORVA_TRY(record.u16());
        auto record_class = ORVA_TRY(record.u16());
        auto ttl = ORVA_TRY(record.u32());
        auto data = ORVA_TRY(record.view16());
        // Moves on before the type check, so that skipped records, such as aliases, are stepped
        // over as well.
        at += record.position();
        if (record_type != type || record_type == 41 || record_class != 1) continue;
        if (type == kDnsTypeA) {
            if (data.size() != 4) return fail(CoreError::format());
            answer.addresses.push_back(IpAddress::v4_from(data.data()));
        } else {
            if (data.size() != 16) return fail(CoreError::format());
            answer.addresses.push_back(IpAddress::v6_from(data.data()));
        }
        smallest_ttl = std::min(smallest_ttl, ttl);
    }
    // Keeps the time between 60 and 3600 seconds: a TTL of 5 gives 60, 61 stays 61, and 86400 was
    // already cut to 3600 by the starting value.
    answer.cache_time = smallest_ttl < 61 ? kShortestCacheTime : smallest_ttl;
    return answer;
}

}  // namespace orva::core
