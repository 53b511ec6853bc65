/*
 * Turns plain English sentences back into catalogue entries plus the values that were filled into
 * them. One matcher cuts an entry's English at each "{}" and reads whatever lies between the fixed
 * pieces as values. The four lookups differ only in the short list of entries they hand to it.
 * Entries are tried in list order, and a text that fits none gives no result.
 */
#include "ui_text/shell_notes.hpp"

#include <array>
#include <string>
#include <vector>

namespace orva::desktop {

namespace {

/// The values of `text` read against one pattern; none when it does not fit.
std::optional<std::vector<std::string>> fit(std::string_view text, std::string_view pattern) {
    // A pattern with n holes gives n + 1 pieces, some perhaps empty: "{} of {}" becomes "", " of "
    // and "". A pattern without a hole is one piece.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        auto hole = pattern.find("{}", at);
        pieces.push_back(pattern.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
        if (hole == std::string_view::npos) break;
        at = hole + 2;
    }
    if (!text.starts_with(pieces.front())) return std::nullopt;
    std::vector<std::string> values;
    std::size_t at = pieces.front().size();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        std::size_t found;
        // ends_with is tested first, so the subtraction cannot wrap. The second test stops pieces
        // from overlapping: "a{}a" does not fit "a", as the closing piece would start at 0, before
        // `at` = 1.
        if (i + 1 == pieces.size()) {
            // The last piece closes the text.
            if (!text.ends_with(piece) || text.size() - piece.size() < at) return std::nullopt;
            found = text.size() - piece.size();
        } else {
            // A middle piece is taken at its earliest place and never tried further on: "{} of {}"
            // reads "a of b of c" as "a" and "b of c".
            found = text.find(piece, at);
            if (found == std::string_view::npos) return std::nullopt;
        }
        values.emplace_back(text.substr(at, found - at));
        at = found + piece.size();
    }
    // Decides only for a pattern without holes, where the loop never runs and the text must equal
    // the single piece.
    if (at != text.size()) return std::nullopt;
    return values;
}

}  // namespace

std::optional<ShownText> match_shown_text(std::string_view text, std::span<const UiText> candidates) {
    // The order of the candidates matters: an early entry with a wide hole hides later ones that
    // would fit too.
    for (auto candidate : candidates)
        if (auto values = fit(text, ui_text_entry(candidate).english))
            return ShownText(candidate, std::vector<ShownValue>(values->begin(), values->end()));
    return std::nullopt;
}

std::optional<ShownText> peer_label_text(std::string_view label) {
    static constexpr std::array kPeers{UiText::peer_server, UiText::peer_looking, UiText::peer_by_cable,
                                       UiText::peer_by_hotspot, UiText::peer_by_network};
    return match_shown_text(label, kPeers);
}

std::optional<ShownText> list_note_text(std::string_view note) {
    static constexpr std::array kLists{UiText::list_built_in, UiText::list_updated, UiText::list_update_not_used};
    return match_shown_text(note, kLists);
}

std::optional<ShownText> tracker_status_text(std::string_view status) {
    static constexpr std::array kStatuses{UiText::update_list_current, UiText::update_list_installed,
                                          UiText::update_list_none, UiText::update_list_not_updated};
    return match_shown_text(status, kStatuses);
}

std::optional<ShownText> certificate_reason_text(std::string_view reason) {
    static constexpr std::array kReasons{UiText::cert_other_site, UiText::cert_expired, UiText::cert_withdrawn,
                                         UiText::cert_not_trusted};
    return match_shown_text(reason, kReasons);
}

}  // namespace orva::desktop
