// DNS wire messages for DNS over HTTPS: padded A and AAAA queries, the answer parser that checks
// an answer belongs to its question, the reader of compressed names, and the host-name check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/ip_address.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;

/// The addresses of one answer, in record order, and how long to keep them (60 to 3600 s).
struct DnsAnswer {
    std::vector<IpAddress> addresses;
    std::uint32_t cache_time = 3600;
};

/// True for a host name Orva looks up: 1 to 253 characters (one trailing "." ignored), not an
/// address literal, labels of 1 to 63 ASCII letters, digits, "-" or "_".
bool is_dns_name(std::string_view text);

/// A recursion-desired query with ID 0 for `host` and `type` (A or AAAA), with an EDNS(0) record
/// padded so the message is a multiple of 128 bytes. Refuses other names and types.
Result<Bytes> build_dns_query(std::string_view host, std::uint16_t type);

/// The addresses of `type` in an answer to the query for `host`, with the cache time: the
/// smallest TTL of the records used, at least 60 and at most 3600; 60 for a name error.
Result<DnsAnswer> parse_dns_answer(ByteView message, std::string_view host, std::uint16_t type);

/// The (possibly compressed) name at `position`, lower-cased, and the position after it.
/// Pointers must point backwards; at most 253 bytes of text and 128 steps.
Result<std::pair<std::string, std::size_t>> read_dns_name(ByteView message, std::size_t position);

}  // namespace orva::core
