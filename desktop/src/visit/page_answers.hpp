// What the page view's own scripts answer the shell, read as plain functions: the page controls
// every byte of these answers, so nothing here trusts them, and nothing here needs the engine.
#pragma once

#include <optional>
#include <string_view>

#include "base/secret.hpp"

namespace orva::desktop {

/// "%XX" escapes decoded ("+" stays "+"); none for a broken escape or bytes that are not UTF-8.
std::optional<core::SecretString> percent_decode(std::string_view text);

struct CapturedLogin {
    core::SecretString site;
    core::SecretString user;
    core::SecretString password;
};

/// The capture script's answer, a quoted "site&user&password" of percent-encoded parts; none when
/// it is malformed or a part is empty (user excepted) or over 8192 bytes.
std::optional<CapturedLogin> parse_login_capture(std::string_view answer);

/// What the fill script's answer says, white space around it ignored: "1" or "2" filled, "0" no
/// form; anything else (-1, -2, a page that changed the script's result) the page changed.
enum class AutofillAnswer { Filled, NoForm, PageChanged };
AutofillAnswer parse_autofill_answer(std::string_view answer);

/// The UI page's message split at its first newline into the command and its argument (empty
/// without a newline).
struct UiMessageParts {
    std::string_view command;
    std::string_view argument;
};
UiMessageParts split_ui_message(std::string_view text);

}  // namespace orva::desktop
