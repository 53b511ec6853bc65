/*
 * Turns the core's failures, given as an error object or as the text that object displays, into
 * values the page can show by catalogue id. Refusals of both forms meet in `refusal_value`, which
 * tries the id built by `refusal_id`, then the sentences with an open detail, then the bare text.
 * The `failure_value` pair keeps "rejected: " as a sentence around the refusal, while the
 * `reason_value` pair drops it.
 */
#include "ui_text/failure_texts.hpp"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "app/embedded.hpp"
#include "ui_text/shell_notes.hpp"

namespace orva::desktop {

namespace {

constexpr std::string_view kRejected = "rejected: ";
constexpr std::size_t kIdWordsLimit = 64;

/// The ids the Spanish catalogue holds, read once.
const std::set<std::string>& catalogue_ids() {
    static const std::set<std::string> ids = [] {
        std::set<std::string> out;
        // With exceptions off, a catalogue that does not parse gives a non-object, so the set
        // stays empty and `refusal_value` goes on to its later steps.
        auto catalogue = nlohmann::json::parse(embedded::spanish_catalogue(), nullptr, false);
        if (catalogue.is_object())
            for (const auto& [id, text] : catalogue.items()) out.insert(id);
        return out;
    }();
    return ids;
}

}  // namespace

std::string refusal_id(std::string_view refusal) {
    std::string words;
    bool gap = false;
    for (char c : refusal) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            letter = true;
        }
        if (!letter) {
            // A run of other characters becomes one "_", written only once a letter or digit
            // follows: "file error: x" gives "file_error_x", with none at either end.
            gap = !words.empty();
            continue;
        }
        if (gap) words += '_';
        gap = false;
        words += c;
    }
    // Cutting at 64 can leave a "_" last, which the loop below drops.
    if (words.size() > kIdWordsLimit) words.resize(kIdWordsLimit);
    while (words.ends_with('_')) words.pop_back();
    return "refusal." + words;
}

ShownValue refusal_value(std::string_view refusal) {
    if (auto id = refusal_id(refusal); catalogue_ids().contains(id)) return ShownValue::by_id(id, std::string(refusal));
    // The most particular first: "download failed: http status: 404" is not any download failure.
    static constexpr std::array kDetailed{UiText::failure_download_status, UiText::failure_download_http,
                                          UiText::failure_download, UiText::failure_file, UiText::failure_no_build};
    if (auto shown = match_shown_text(refusal, kDetailed)) return *shown;
    return std::string(refusal);
}

ShownValue failure_value(const core::CoreError& error) {
    using Kind = core::CoreError::Kind;
    switch (error.kind()) {
        case Kind::Crypto: return ShownText(UiText::failure_crypto);
        case Kind::Format: return ShownText(UiText::failure_format);
        case Kind::Io: return ShownText(UiText::failure_io);
        case Kind::Rejected: return ShownText(UiText::failure_rejected, {refusal_value(error.text())});
    }
    // Reached only by a kind without a case above.
    return error.display();
}

ShownValue failure_value(std::string_view display) {
    static constexpr std::array kKinds{UiText::failure_crypto, UiText::failure_format, UiText::failure_io};
    if (auto shown = match_shown_text(display, kKinds)) return *shown;
    // The `substr` below takes off the ten characters of "rejected: ".
    if (display.starts_with(kRejected))
        return ShownText(UiText::failure_rejected, {refusal_value(display.substr(kRejected.size()))});
    return std::string(display);
}

ShownValue reason_value(const core::CoreError& error) {
    if (error.kind() == core::CoreError::Kind::Rejected) return refusal_value(error.text());
    return failure_value(error);
}

ShownValue reason_value(std::string_view display) {
    if (display.starts_with(kRejected)) return refusal_value(display.substr(kRejected.size()));
    return failure_value(display);
}

}  // namespace orva::desktop
