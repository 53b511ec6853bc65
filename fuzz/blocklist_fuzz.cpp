// Parses arbitrary list text; every entry taken must keep to the list grammar, and matching
// must hold for the entries themselves.
#include <cstdlib>
#include <string_view>

#include "privacy/filters.hpp"

using namespace orva::core;

namespace {

// True when each character is a-z, 0-9 or listed in `extra`. Upper case fails, so an entry the
// parser left unfolded, such as "Ads.example", aborts the run. Empty text passes, so callers that
// refuse it must test for it themselves.
bool only(std::string_view text, std::string_view extra) {
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    FilterSets sets = parse_blocklist(text);
    if (sets.credit.size() > 300 * 4) std::abort();
    for (const auto& domain : sets.tracker_domains) {
        if (domain.empty() || domain.find('.') == std::string::npos || !only(domain, "-.") || domain.ends_with('.'))
            std::abort();
        if (!is_blocked_tracker_request(sets, "https://" + domain + "/", "")) std::abort();
    }
    for (const auto* set : {&sets.phish_hosts, &sets.phish_domains}) {
        for (const auto& domain : *set) {
            // Looser than the tracker check: '_' is allowed and no dot is required. "localhost"
            // would therefore pass the character test, and needs its own comparison to be refused.
            if (domain.size() > 253 || domain.starts_with('.') || !only(domain, "-._") || domain == "localhost")
                std::abort();
            if (!is_phishing_host(sets, domain)) std::abort();
        }
    }
    return 0;
}
