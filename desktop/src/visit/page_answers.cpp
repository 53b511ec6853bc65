/*
 * Reads the text that page scripts send back: a captured sign-in, the result of filling a form,
 * and UI messages. A capture is checked for quotes, length and characters, split at its two "&",
 * and only then decoded part by part with percent_decode, so a "%26" inside a password is not
 * taken for a separator. Decoded parts are held in secret types, while split_ui_message returns
 * views that are valid only as long as its input.
 */
#include "visit/page_answers.hpp"

#include "base/text.hpp"
#include "wallet/records.hpp"

namespace orva::desktop {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool capture_character(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // Besides "%" and the separator "&", these are the marks encodeURIComponent leaves unescaped.
    // Quotes and backslashes are refused, so the quoted answer needs no unescaping.
    return std::string_view("!%&'()*-._~").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<core::SecretString> percent_decode(std::string_view text) {
    core::SecretBytes out;
    // Decoding never lengthens the text, so the buffer does not have to grow and copy the secret.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        // Both digits must exist: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    core::SecretString decoded(core::as_text(out));
    // Checked on the joined bytes, since one character can span several escapes, as in "%C3%A9".
    if (!core::is_valid_utf8(decoded.view())) return std::nullopt;
    return decoded;
}

std::optional<CapturedLogin> parse_login_capture(std::string_view answer) {
    // The length test keeps a lone quote from counting as both ends and size() - 2 from wrapping.
    if (answer.size() < 2 || answer.front() != '"' || answer.back() != '"') return std::nullopt;
    auto inner = answer.substr(1, answer.size() - 2);
    // Three parts of 8192 bytes at three characters each, plus two separators: 3 * 3 * 8192 + 2.
    if (inner.size() > 73'730) return std::nullopt;
    for (char c : inner)
        if (!capture_character(c)) return std::nullopt;
    auto first = inner.find('&');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = inner.find('&', first + 1);
    if (second == std::string_view::npos || inner.find('&', second + 1) != std::string_view::npos) return std::nullopt;
    auto site = percent_decode(inner.substr(0, first));
    auto user = percent_decode(inner.substr(first + 1, second - first - 1));
    auto password = percent_decode(inner.substr(second + 1));
    if (!site || !user || !password) return std::nullopt;
    if (site->empty() || site->size() > core::kMaxRecordText) return std::nullopt;
    if (user->size() > core::kMaxRecordText) return std::nullopt;
    if (password->empty() || password->size() > core::kMaxRecordText) return std::nullopt;
    return CapturedLogin{std::move(*site), std::move(*user), std::move(*password)};
}

AutofillAnswer parse_autofill_answer(std::string_view answer) {
    auto first = answer.find_first_not_of(" \t\r\n");
    auto last = answer.find_last_not_of(" \t\r\n");
    std::string_view trimmed = first == std::string_view::npos ? "" : answer.substr(first, last - first + 1);
    if (trimmed == "1" || trimmed == "2") return AutofillAnswer::Filled;
    if (trimmed == "0") return AutofillAnswer::NoForm;
    return AutofillAnswer::PageChanged;
}

UiMessageParts split_ui_message(std::string_view text) {
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) return {text, {}};
    return {text.substr(0, newline), text.substr(newline + 1)};
}

}  // namespace orva::desktop
