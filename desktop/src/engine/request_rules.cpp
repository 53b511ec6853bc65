/*
 * Turns a request and the state of its page into a verdict, using only the values passed in.
 * Refusals for local hosts and unconfirmed sites return at once, while cleaning lets the tracker
 * check follow and possibly override it. The page state comes from the commit function, whose
 * result the caller keeps for later requests and passes back at the next commit.
 */
#include "engine/request_rules.hpp"

#include "privacy/local_guard.hpp"
#include "privacy/tracking.hpp"

namespace orva::desktop {

RequestKind request_kind_of(std::string_view fetch_destination) {
    if (fetch_destination == "document") return RequestKind::MainDocument;
    if (fetch_destination == "iframe" || fetch_destination == "frame") return RequestKind::FrameDocument;
    return RequestKind::Other;
}

std::optional<std::string> unconfirmed_sensitive_site(const std::vector<SensitiveHold>& holds, std::string_view host,
                                                      std::int64_t now_us) {
    for (const auto& hold : holds) {
        const auto& site = hold.site;
        bool covers = host == site ||
                      (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.');
        if (!covers) continue;
        // The first hold covering the host decides, so with overlapping sites the order of the
        // list matters.
        if (hold.confirmed_until_us > now_us) return std::nullopt;
        return site;
    }
    return std::nullopt;
}

RequestVerdict judge_request(const FilterSettings& settings, const FilteredPage& page, const RequestFacts& request,
                             std::int64_t now_us) {
    RequestVerdict verdict;
    auto host = core::request_host_of_url(request.url);
    if (!host) return verdict;
    bool document = request.kind != RequestKind::Other;

    if (core::is_local_host(*host)) {
        // A main document is judged while `page` still describes the one being left, so its rights
        // count only for the same host. Frames and other requests need just the page's rights,
        // whichever local host they name.
        bool allowed = request.kind == RequestKind::MainDocument
                           ? (!settings.typed_local_host.empty() && *host == settings.typed_local_host) ||
                                 (page.local_rights && *host == page.host)
                           : page.local_rights;
        if (!allowed) {
            verdict.action = RequestVerdict::Action::Refuse;
            return verdict;
        }
    }

    if (document && unconfirmed_sensitive_site(settings.sensitive, *host, now_us)) {
        verdict.action = RequestVerdict::Action::Refuse;
        verdict.sensitive = true;
        return verdict;
    }

    std::string_view url = request.url;
    if (document && request.method == "GET") {
        if (auto cleaned = core::strip_tracking_params(url)) {
            verdict.action = RequestVerdict::Action::Clean;
            verdict.cleaned = std::move(*cleaned);
            // Trackers are then judged on the address that would be sent. This view points into
            // `verdict.cleaned`, so it must not be read once that is cleared.
            url = verdict.cleaned;
        }
    }

    if (settings.trackers_on) {
        std::string_view judged_against = request.kind == RequestKind::MainDocument ? std::string_view(*host)
                                                                                    : std::string_view(page.host);
        if (core::is_blocked_tracker_request(settings.lists, url, judged_against)) {
            verdict.action = RequestVerdict::Action::Refuse;
            verdict.tracker = true;
            verdict.cleaned.clear();
        }
    }
    return verdict;
}

FilteredPage page_after_commit(const FilterSettings& settings, const FilteredPage& before, std::string_view url,
                               bool& typed_used) {
    FilteredPage page;
    page.host = core::host_of_url(url).value_or("");
    typed_used = false;
    if (!page.host.empty() && core::is_local_host(page.host)) {
        if (!settings.typed_local_host.empty() && page.host == settings.typed_local_host) {
            page.local_rights = true;
            typed_used = true;
        } else if (before.local_rights && page.host == before.host) {
            // The typed host is forgotten after its first commit, so later commits on the same
            // host keep their rights through `before`. Committing another host drops them.
            page.local_rights = true;
        }
    }
    return page;
}

}  // namespace orva::desktop
