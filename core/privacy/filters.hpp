// The tracker and phishing lists: the list text format, the loaded sets and their matching
// rules, the host of an address, and loading the built-in list merged with a signed update.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orva::core {

/// The loaded lists; nobody changes them after loading.
struct FilterSets {
    std::string credit;                             // the phishing list's credit, at most 300 characters
    std::unordered_set<std::string> phish_hosts;    // exact phishing hosts
    std::unordered_set<std::string> phish_domains;  // phishing domains with every subdomain
    std::unordered_set<std::string> tracker_domains;
};

/// Which lists are in force, decided at load.
struct FilterListStatus {
    enum class Kind { BuiltInOnly, SignedUpdate, UpdateNotUsed };
    Kind kind = Kind::BuiltInOnly;
    std::string version;              // SignedUpdate: the installed list's version
    std::size_t tracker_domains = 0;  // SignedUpdate: tracker domains in the installed list itself
    std::string reason;               // UpdateNotUsed: why
};

/// The sets and the status that `load_filter_sets` gives.
struct LoadedFilters {
    FilterSets sets;
    FilterListStatus status;
};

/// Reads list text line by line; lines that fit no rule or fail a check are skipped.
FilterSets parse_blocklist(std::string_view text);

/// The phishing entry's domain (trimmed, trailing dots gone, lower case), or none when it is
/// empty, has no ".", begins with ".", is "localhost", is over 253 bytes or holds other
/// characters than letters, digits, "-", "." and "_".
std::optional<std::string> phish_entry_domain(std::string_view text);

/// True when the host (trailing dots removed, lower-cased) is an exact phishing host, or it or
/// one of its parents is a phishing domain.
bool is_phishing_host(const FilterSets& sets, std::string_view host);

/// True when a request to `url` (http, https, ws or wss) from a page on `page_host` (empty when
/// unknown) goes to a tracker and is not first-party; trailing dots count for nothing.
bool is_blocked_tracker_request(const FilterSets& sets, std::string_view url, std::string_view page_host);

/// The lower-case host of an "http://" or "https://" address; none for other addresses or an
/// empty host. A "\" ends the authority as "/" does, as the web engine reads it.
std::optional<std::string> host_of_url(std::string_view url);

/// The host of an address a page may request: as `host_of_url`, for "ws://" and "wss://" too,
/// with trailing dots removed ("t.example." is "t.example"); none when nothing is left.
std::optional<std::string> request_host_of_url(std::string_view url);

/// The last two dot-separated labels of the host (the whole host when it has fewer).
std::string_view base_domain(std::string_view host);

/// An independent copy.
FilterSets clone_filter_sets(const FilterSets& sets);

/// "Orva/filters" inside the per-user data folder ($XDG_DATA_HOME, else ~/.local/share); none
/// when neither variable is set.
std::optional<std::filesystem::path> filters_dir();

/// The built-in list merged with the signed list installed in the filters folder, when one
/// verifies against the release keys beside the program; never fails.
LoadedFilters load_filter_sets(std::string_view built_in_list);

/// `load_filter_sets` with the filters folder and the program's folder given.
LoadedFilters load_filter_sets_from(std::string_view built_in_list,
                                    const std::optional<std::filesystem::path>& filters_folder,
                                    const std::optional<std::filesystem::path>& program_folder);

/// The list note of the privacy panel for a status.
std::string filter_list_note(const FilterListStatus& status);

}  // namespace orva::core
