/*
 * Turns list text into sets of tracker and phishing names and matches hosts and request addresses
 * against them. Loading parses the built-in list first, then adds the entries of an installed
 * update if its keys, its verification and its encoding all pass; otherwise the built-in sets
 * stand alone and the status says why. Names are stored in lower case without trailing dots, and
 * the matching functions bring the host they look up to the same form, so plain set lookups
 * suffice. Parent domains are found by cutting labels off the front of the host, not by scanning
 * the sets.
 */
#include "privacy/filters.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "update/installed_list.hpp"
#include "update/manifest.hpp"
#include "base/text.hpp"

namespace orva::core {
namespace {

constexpr std::size_t kMaxCreditChars = 300;

std::string_view without_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

/// The credit: trimmed, control characters dropped, the first 300 characters kept.
std::string credit_text(std::string_view rest) {
    rest = trim_white_space(rest);
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < rest.size() && kept < kMaxCreditChars;) {
        // Decoding whole characters makes the limit count characters, not bytes: 300 two-byte
        // letters keep 600 bytes. Invalid sequences are skipped without using up the limit.
        Utf8Char c = decode_utf8_char(rest, at);
        if (c.valid && !is_control(c.code_point)) {
            out.append(rest.substr(at, c.length));
            ++kept;
        }
        at += c.length;
    }
    return out;
}

// Adds the candidate only if it is a plain dotted name. A single label is refused because
// is_blocked_tracker_request never looks one up. Unlike phish_entry_domain, this does not accept
// "_".
void add_tracker_candidate(FilterSets& sets, std::string_view candidate) {
    candidate = without_trailing_dots(candidate);
    if (candidate.empty()) return;
    std::string domain = ascii_lower(candidate);
    if (domain.find('.') == std::string::npos) return;
    bool allowed = std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (allowed) sets.tracker_domains.insert(std::move(domain));
}

/// Where the first white-space character of the text is, and its length in bytes.
std::optional<std::pair<std::size_t, std::size_t>> find_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        Utf8Char c = decode_utf8_char(text, at);
        if (c.valid && is_white_space(c.code_point)) return std::pair{at, c.length};
        at += c.length;
    }
    return std::nullopt;
}

// Sorts one line by its prefix, and the order of the tests matters. The credit line starts with
// "!" and must come before the comment test; a "phish " line contains a space and must come before
// the hosts-file test, which would drop it.
void read_list_line(FilterSets& sets, std::string_view line) {
    line = trim_white_space(line);
    if (line.empty()) return;
    if (line.starts_with("! phish-credit:")) {
        // A later credit line replaces an earlier one.
        sets.credit = credit_text(line.substr(15));
        return;
    }
    if (line.starts_with('!') || line.starts_with('#') || line.starts_with('[')) return;
    if (line.starts_with("phish ")) {
        std::string_view rest = trim_white_space(line.substr(6));
        bool is_domain = rest.starts_with('.');
        if (is_domain) rest.remove_prefix(1);
        auto domain = phish_entry_domain(rest);
        if (!domain) return;
        (is_domain ? sets.phish_domains : sets.phish_hosts).insert(std::move(*domain));
        return;
    }
    if (line.starts_with("||")) {
        // "||ads.example^" has 14 characters, so substr(2, 11) leaves "ads.example". A rule with
        // anything after the "^", such as options, is skipped.
        if (line.size() > 2 && line.ends_with('^')) add_tracker_candidate(sets, line.substr(2, line.size() - 3));
        return;
    }
    if (auto space = find_white_space(line)) {
        std::string_view first = line.substr(0, space->first);
        // In a hosts-file line only these null and loopback addresses mark a blocked name. The
        // whole remainder is one candidate, so a line with two names or a trailing comment fails
        // the character check and is dropped.
        if (first != "0.0.0.0" && first != "127.0.0.1" && first != "::") return;
        add_tracker_candidate(sets, trim_white_space(line.substr(space->first + space->second)));
        return;
    }
    add_tracker_candidate(sets, line);
}

}  // namespace

FilterSets parse_blocklist(std::string_view text) {
    FilterSets sets;
    std::size_t start = 0;
    // "<=" lets text that ends in a line break yield one last empty line, which read_list_line
    // ignores.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start,
                                            end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        read_list_line(sets, line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return sets;
}

// The character check also refuses names with letters outside ASCII; such a domain has to be
// listed in its "xn--" form to be accepted.
std::optional<std::string> phish_entry_domain(std::string_view text) {
    std::string domain = ascii_lower(without_trailing_dots(trim_white_space(text)));
    if (domain.empty() || domain.find('.') == std::string::npos || domain.starts_with('.') || domain == "localhost" ||
        domain.size() > 253) {
        return std::nullopt;
    }
    bool allowed = std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
    if (!allowed) return std::nullopt;
    return domain;
}

bool is_phishing_host(const FilterSets& sets, std::string_view host) {
    std::string name = ascii_lower(without_trailing_dots(host));
    if (sets.phish_hosts.contains(name)) return true;
    if (sets.phish_domains.empty()) return false;
    // Tries the name and then each parent: "a.b.example", "b.example", "example". The last step
    // finds nothing, since phish_entry_domain accepts no name without a dot.
    std::string_view rest = name;
    while (true) {
        if (sets.phish_domains.contains(std::string(rest))) return true;
        std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return false;
        rest.remove_prefix(dot + 1);
    }
}

bool is_blocked_tracker_request(const FilterSets& sets, std::string_view url, std::string_view page_host) {
    auto found = request_host_of_url(url);
    if (!found) return false;
    std::string_view host = *found;
    while (page_host.ends_with('.')) page_host.remove_suffix(1);
    if (!page_host.empty()) {
        // The dot before the suffix must be there, so "notexample.com" is not taken for a
        // subdomain of "example.com".
        auto ends_with_label = [](std::string_view longer, std::string_view shorter) {
            return longer.size() > shorter.size() && longer.ends_with(shorter) &&
                   longer[longer.size() - shorter.size() - 1] == '.';
        };
        // First-party requests are let through before the tracker set is consulted. With page
        // "news.example.com", host "cdn.example.com" shares the base domain "example.com". The
        // label tests are still needed for a one-label page host: "cdn.intranet" and "intranet"
        // have different base domains. page_host is compared as given, so it must already be in
        // lower case.
        if (host == page_host || ends_with_label(host, page_host) || ends_with_label(page_host, host) ||
            base_domain(host) == base_domain(page_host)) {
            return false;
        }
    }
    std::string_view rest = host;
    // Stops at the last label, because stored tracker domains contain a dot.
    while (rest.find('.') != std::string_view::npos) {
        if (sets.tracker_domains.contains(std::string(rest))) return true;
        rest.remove_prefix(rest.find('.') + 1);
    }
    return false;
}

std::optional<std::string> host_of_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return std::nullopt;
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    std::string_view host;
    // A bracketed IPv6 address contains colons, so it is read up to "]" and not to the first ":":
    // "[::1]:8080" gives "::1".
    if (authority.starts_with('[')) {
        std::string_view inside = authority.substr(1);
        host = inside.substr(0, inside.find(']'));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return ascii_lower(host);
}

std::optional<std::string> request_host_of_url(std::string_view url) {
    // A web socket address names its host as an http address does: read it as one.
    std::string as_http;
    if (url.starts_with("wss://"))
        as_http = "https://" + std::string(url.substr(6));
    else if (url.starts_with("ws://"))
        as_http = "http://" + std::string(url.substr(5));
    auto host = host_of_url(as_http.empty() ? url : std::string_view(as_http));
    if (!host) return std::nullopt;
    while (host->ends_with('.')) host->pop_back();
    if (host->empty()) return std::nullopt;
    return host;
}

// For "a.b.example.com" the last dot is at 11 and the one before it at 3, giving "example.com".
// The result points into the caller's text and must not outlive it.
std::string_view base_domain(std::string_view host) {
    std::size_t last = host.rfind('.');
    if (last == std::string_view::npos) return host;
    // With the only dot at position 0, last - 1 would wrap round and the search would find the
    // same dot again.
    std::size_t second = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
    return second == std::string_view::npos ? host : host.substr(second + 1);
}

FilterSets clone_filter_sets(const FilterSets& sets) { return sets; }

std::optional<std::filesystem::path> filters_dir() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A variable that is set but empty counts as unset.
    if (data_home && *data_home) return std::filesystem::path(data_home) / "Orva" / "filters";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".local" / "share" / "Orva" / "filters";
    return std::nullopt;
}

namespace {

std::optional<std::filesystem::path> program_folder() {
    std::error_code error;
    // The link names the program's real file, so the folder is right even when Orva was started
    // through a symbolic link or from another directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

LoadedFilters load_filter_sets(std::string_view built_in_list) {
    return load_filter_sets_from(built_in_list, filters_dir(), program_folder());
}

LoadedFilters load_filter_sets_from(std::string_view built_in_list,
                                    const std::optional<std::filesystem::path>& filters_folder,
                                    const std::optional<std::filesystem::path>& program_folder) {
    LoadedFilters loaded{parse_blocklist(built_in_list), {}};
    // Moves the sets out of loaded, so every use must return at once.
    auto not_used = [&](std::string reason) {
        loaded.status = {FilterListStatus::Kind::UpdateNotUsed, "", 0, std::move(reason)};
        return std::move(loaded);
    };
    if (!filters_folder) return loaded;
    std::error_code error;
    auto manifest_status = std::filesystem::status(*filters_folder / "manifest.json", error);
    // No manifest means no update was installed: the status stays BuiltInOnly. Failures after this
    // point are reported as UpdateNotUsed.
    if (error || !std::filesystem::exists(manifest_status)) return loaded;

    std::optional<std::vector<std::string>> keys;
    if (program_folder) keys = read_release_keys(*program_folder / "orva-release.pub");
    if (!keys) return not_used("no trusted release key beside Orva");

    auto installed = load_installed_list(*filters_folder, *keys);
    if (!installed) return not_used(write_update_error(installed.error()));
    if (!*installed) return loaded;
    std::string_view text = as_text((*installed)->list);
    if (!is_valid_utf8(text)) return not_used("the update is not text");

    // Entries are only added, so an update cannot remove a built-in one, and an update without a
    // credit line keeps the built-in credit.
    FilterSets update = parse_blocklist(text);
    loaded.sets.tracker_domains.insert(update.tracker_domains.begin(), update.tracker_domains.end());
    loaded.sets.phish_hosts.insert(update.phish_hosts.begin(), update.phish_hosts.end());
    loaded.sets.phish_domains.insert(update.phish_domains.begin(), update.phish_domains.end());
    if (!update.credit.empty()) loaded.sets.credit = update.credit;
    // Counts the update's own domains, not the merged total: 100 built-in and 40 in the update, 10
    // of them shared, gives 130 in the set and 40 here.
    loaded.status = {FilterListStatus::Kind::SignedUpdate, (*installed)->manifest.version,
                     update.tracker_domains.size(), ""};
    return loaded;
}

std::string filter_list_note(const FilterListStatus& status) {
    switch (status.kind) {
        case FilterListStatus::Kind::BuiltInOnly: return "Built-in list";
        case FilterListStatus::Kind::SignedUpdate:
            return "Built-in list and signed update " + status.version + " (" + std::to_string(status.tracker_domains) +
                   " domains)";
        case FilterListStatus::Kind::UpdateNotUsed:
            return "Built-in list only (an update was not used: " + status.reason + ")";
    }
    return "";
}

}  // namespace orva::core
