/*
 * Decides whether a host or address lies outside the public internet, and keeps the rights that
 * let a page reach local hosts. Literals are judged by is_public_ip, which runs IPv4 and
 * IPv4-mapped addresses through one table. The rights live in an atomic flag and a mutex-guarded
 * record: typing a local address records its host, a navigation is checked against it, and the
 * committed page takes it up or ends the rights. The proxy reads the same two values on its own
 * threads.
 */
#include "privacy/local_guard.hpp"

#include <cstdint>

#include <sodium.h>

#include "privacy/filters.hpp"
#include "base/text.hpp"

namespace orva::core {
namespace {

struct Range {
    std::uint8_t prefix[4];
    int bits;
};

bool in_v4_range(const std::uint8_t* address, const Range& range) {
    std::uint32_t a = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                      (std::uint32_t{address[2]} << 8) | address[3];
    std::uint32_t p = (std::uint32_t{range.prefix[0]} << 24) | (std::uint32_t{range.prefix[1]} << 16) |
                      (std::uint32_t{range.prefix[2]} << 8) | range.prefix[3];
    std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
    return (a & mask) == (p & mask);
}

bool is_public_v4(const std::uint8_t* address) {
    static constexpr Range kNotPublic[] = {
        {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},  {{127, 0, 0, 0}, 8},
        {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},   {{192, 0, 0, 0}, 24},   {{192, 0, 2, 0}, 24},
        {{192, 168, 0, 0}, 16}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},
        {{240, 0, 0, 0}, 4},
    };
    for (const auto& range : kNotPublic) {
        if (in_v4_range(address, range)) return false;
    }
    return true;
}

}  // namespace

LocalNetworkRule new_local_network_rule() {
    return {std::make_shared<std::atomic<bool>>(false), std::make_shared<TypedLocalHost>()};
}

bool is_public_ip(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.is_v6) return is_public_v4(b.data());
    bool first_80_zero = true;
    for (int i = 0; i < 10; ++i) first_80_zero = first_80_zero && b[i] == 0;
    if (first_80_zero && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) {
        return is_public_v4(b.data() + 12);
    }
    if ((b[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;                         // fe80::/9
    if (b[0] == 0xff) return false;                                                  // ff00::/8
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    if (b[0] == 0x20 && b[1] == 0x02) return false;                                  // 2002::/16
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return false;  // 64:ff9b::/32
    return true;
}

bool is_local_host(std::string_view host) {
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    while (host.ends_with('.')) host.remove_suffix(1);
    std::string name = ascii_lower(host);
    if (name == "localhost" || (name.size() >= 10 && name.ends_with(".localhost"))) return true;
    // A name that is no literal counts as not local even if it resolves to a private address;
    // open_connect_upstream filters such answers after the lookup while local targets are not
    // allowed.
    if (auto address = parse_ip_address(name)) return !is_public_ip(*address);
    return false;
}

std::vector<IpAddress> local_addresses_for(std::string_view host) {
    if (auto address = parse_ip_address(host)) return {*address};
    IpAddress loopback6;
    loopback6.is_v6 = true;
    loopback6.bytes[15] = 1;
    return {IpAddress::v4(127, 0, 0, 1), loopback6};
}

void keep_public_addresses(std::vector<IpAddress>& addresses) {
    std::erase_if(addresses, [](const IpAddress& address) { return !is_public_ip(address); });
}

void remember_typed_local_host(const LocalNetworkRule& rule, std::string_view address) {
    std::lock_guard lock(rule.typed_local_host->mutex);
    auto host = host_of_url(address);
    if (host && is_local_host(*host))
        rule.typed_local_host->host = std::move(*host);
    else
        rule.typed_local_host->host.reset();
}

bool local_navigation_allowed(const LocalNetworkRule& rule, std::string_view host) {
    if (!is_local_host(host)) return true;
    if (rule.local_targets_allowed->load()) return true;
    std::lock_guard lock(rule.typed_local_host->mutex);
    return rule.typed_local_host->host && *rule.typed_local_host->host == host;
}

void note_top_level_navigation(const LocalNetworkRule& rule, std::string_view host) {
    rule.local_targets_allowed->exchange(is_local_host(host));
    std::lock_guard lock(rule.typed_local_host->mutex);
    rule.typed_local_host->host.reset();
    rule.typed_local_host->rights_host.reset();
    if (is_local_host(host)) rule.typed_local_host->rights_host = std::string(host);
}

void note_committed_page(const LocalNetworkRule& rule, std::string_view host) {
    std::lock_guard lock(rule.typed_local_host->mutex);
    auto& typed = *rule.typed_local_host;
    bool rights = false;
    if (!host.empty() && is_local_host(host)) {
        if (typed.host && *typed.host == host) {
            rights = true;
            typed.host.reset();
        } else {
            // A reload finds the typed host used up, so it relies on the flag and rights_host
            // instead. With localhost typed, its first commit gets the rights and clears the typed
            // host, a second commit keeps them, and the commit of a public page turns the flag
            // off, so that localhost needs a new grant afterwards.
            rights = rule.local_targets_allowed->load() && typed.rights_host && *typed.rights_host == host;
        }
    }
    if (rights)
        typed.rights_host = std::string(host);
    else
        typed.rights_host.reset();
    rule.local_targets_allowed->store(rights);
}

bool take_local_grant(TypedLocalHost& typed, std::string& head) {
    std::string token;
    {
        std::lock_guard lock(typed.mutex);
        token = typed.grant_token;
    }
    std::size_t head_end = head.find("\r\n\r\n");
    // The copy ends with the line break of the last field, so that field too has a closing break
    // to find, and bytes after the head stay out of the search.
    std::string lower = ascii_lower(head.substr(0, head_end == std::string::npos ? head.size() : head_end + 2));
    std::string name = "\r\n" + ascii_lower(kLocalGrantHeader) + ":";
    std::optional<std::string> carried;
    for (std::size_t at; (at = lower.find(name)) != std::string::npos;) {
        std::size_t end = lower.find("\r\n", at + 2);
        std::string value(head.substr(at + name.size(), end - at - name.size()));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        carried = std::move(value);
        // Cutting from the break before the field up to the break after it removes one whole line,
        // and cutting both strings alike keeps their offsets equal. After a 14-byte request line,
        // with one space before the value abc, at is 14, end is 37 and 23 bytes go. The loop also
        // removes repeats; the last value counts.
        head.erase(at, end - at);
        lower.erase(at, end - at);
    }
    if (token.empty()) return true;
    // sodium_memcmp reads the token's length from both sides, so the lengths must agree first.
    return carried && carried->size() == token.size() &&
           sodium_memcmp(carried->data(), token.data(), token.size()) == 0;
}

bool local_target_allowed(const std::atomic<bool>& allowed, TypedLocalHost& typed, std::string_view host) {
    // With the flag on the host is not looked at, so callers must have found it local first.
    if (allowed.load()) return true;
    std::lock_guard lock(typed.mutex);
    return typed.host && *typed.host == host;
}

}  // namespace orva::core
