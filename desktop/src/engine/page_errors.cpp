#include "engine/page_errors.hpp"

namespace orva::desktop {

std::string certificate_error_reason(std::uint32_t tls_flags) {
    if (tls_flags & tls_flag::kBadIdentity) return "its security certificate belongs to a different site";
    if (tls_flags & tls_flag::kExpired) return "its security certificate has expired";
    if (tls_flags & tls_flag::kRevoked) return "its security certificate was withdrawn";
    return "its security certificate is not trusted";
}

std::string certificate_error_sentence(std::string_view site, std::string_view reason) {
    std::string out(site.empty() ? std::string_view("This site") : site);
    out += " could not prove who it is: ";
    out += reason;
    out += ".";
    return out;
}

std::optional<std::string> load_failure_text(LoadFailure failure) {
    switch (failure) {
        case LoadFailure::Cancelled:
        case LoadFailure::Certificate: return std::nullopt;
        case LoadFailure::TimedOut: return "The site took too long to answer.";
        case LoadFailure::Offline: return "This computer is not connected to the internet.";
        case LoadFailure::NameNotFound: return "No site with that name was found.";
        case LoadFailure::Unreachable:
            return "The site could not be reached: its name has no address, or it did not answer.";
        case LoadFailure::Other: break;
    }
    return "The page could not be opened. If this keeps happening, the name may not exist or encrypted DNS may be "
           "blocked on this network.";
}

namespace {

std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string error_page_with_hint(std::string_view heading, std::string_view sentence, std::string_view hint) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escape_html(heading) +
           "</title><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
           "'unsafe-inline'\"><style>body{font:16px sans-serif;margin:15vh auto;max-width:36em;padding:0 1em;"
           "color:#1e293b}h1{font-size:1.3em}</style></head><body><h1>" +
           escape_html(heading) + "</h1><p id=\"reason\">" + escape_html(sentence) + "</p>" +
           (hint.empty() ? std::string() : "<p id=\"hint\">" + escape_html(hint) + "</p>") + "</body></html>";
}

}  // namespace

std::string error_page_html(std::string_view heading, std::string_view sentence) {
    return error_page_with_hint(heading, sentence, "");
}

std::string failure_page_html(const PageFailure& failure) {
    if (failure.kind == LoadFailure::Certificate)
        return error_page_with_hint("This site was stopped", certificate_error_sentence(failure.site, failure.reason),
                                    "Orva does not open a site that cannot prove who it is. If you typed the address, "
                                    "check it; otherwise try again later.");
    std::string sentence = failure.reason.empty() ? load_failure_text(failure.kind).value_or("") : failure.reason;
    std::string_view hint = failure.kind == LoadFailure::TimedOut
                                ? "Try again in a moment with Reload (F5)."
                                : "Check the address and this computer's connection, then try again with Reload (F5).";
    return error_page_with_hint("This page could not be opened", sentence, hint);
}

}  // namespace orva::desktop
