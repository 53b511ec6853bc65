// The core's and the system's failures as the shell shows them: each fixed text by its catalogue
// id, so the page shows it in the owner's language; an open-ended detail (the system's words, a
// library's message) stays a value inside one of the shell's sentences.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "ui_text/messages.hpp"

namespace orva::desktop {

/// The catalogue id of one of the core's fixed refusal texts: "refusal." and its words in lower
/// case joined by "_", at most 64 letters of them ("this send code has expired" is
/// "refusal.this_send_code_has_expired").
std::string refusal_id(std::string_view refusal);

/// A refusal or failure text of the core as it is written ("the relay is busy", "file error:
/// Permission denied"): by its id when the catalogue has it, as one of the shell's sentences when
/// it is one with an open-ended detail, else as it is.
ShownValue refusal_value(std::string_view refusal);

/// A core error as `CoreError::display` writes it, each part shown by its id.
ShownValue failure_value(const core::CoreError& error);

/// A core error's display text, as the events carry it, read back: the same value as the error
/// would give; any other text (an address, the system's words) as it is.
ShownValue failure_value(std::string_view display);

/// A core error as the reason in one of the shell's sentences: a refusal's own text without its
/// "rejected: ", any other failure as `failure_value` shows it.
ShownValue reason_value(const core::CoreError& error);

/// The same read back from the error's display text.
ShownValue reason_value(std::string_view display);

}  // namespace orva::desktop
