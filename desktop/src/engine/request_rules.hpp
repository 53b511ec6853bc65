// How the page view's request filter judges one request: the page it belongs to, the shared
// switches and lists, and what becomes of the request (it goes on, goes on cleaned, or is
// refused). Pure, so the web-process extension and the tests share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "privacy/filters.hpp"

namespace orva::desktop {

/// One page of the page view as the filter knows it: the host of its committed main-frame
/// document (empty when none is known) and whether that document holds the local-network
/// rights of an address the owner typed.
struct FilteredPage {
    std::string host;
    bool local_rights = false;
};

/// A sensitive site and until when the phone's confirmation of it holds, in microseconds of the
/// monotonic clock (0: not confirmed).
struct SensitiveHold {
    std::string site;
    std::int64_t confirmed_until_us = 0;
};

/// What every page of the view shares.
struct FilterSettings {
    bool trackers_on = true;
    core::FilterSets lists;
    /// The local host the owner typed and whose page has not committed yet; empty when none.
    std::string typed_local_host;
    std::vector<SensitiveHold> sensitive;
};

/// What a request is for, from its "Sec-Fetch-Dest" header.
enum class RequestKind { MainDocument, FrameDocument, Other };
RequestKind request_kind_of(std::string_view fetch_destination);

struct RequestFacts {
    std::string_view url;
    std::string_view method;
    RequestKind kind = RequestKind::Other;
};

struct RequestVerdict {
    enum class Action { Go, Clean, Refuse };
    Action action = Action::Go;
    /// Clean: the address without its tracking parameters.
    std::string cleaned;
    /// Refused because the host is a tracker (counted as blocked).
    bool tracker = false;
    /// Refused because a sensitive site has not been confirmed; for the main document the shell
    /// asks the phone.
    bool sensitive = false;
};

/// Judges one request of `page`. In order: the local network (only the typed page, from its own
/// document on, reaches local hosts), sensitive sites (documents only), tracking parameters
/// (documents fetched with GET are cleaned in place), trackers (the main document against its
/// own host, everything else against the page's).
RequestVerdict judge_request(const FilterSettings& settings, const FilteredPage& page, const RequestFacts& request,
                             std::int64_t now_us);

/// The page after its main frame committed `url`: its host, and local rights only for the typed
/// local host or a reload of the page that holds them. `typed_used` tells whether the typed host
/// was taken up (the caller forgets it then).
FilteredPage page_after_commit(const FilterSettings& settings, const FilteredPage& before, std::string_view url,
                               bool& typed_used);

/// The sensitive site that a document of `host` needs confirmed first, or none.
std::optional<std::string> unconfirmed_sensitive_site(const std::vector<SensitiveHold>& holds, std::string_view host,
                                                      std::int64_t now_us);

}  // namespace orva::desktop
