// What the installer tells and asks its user: message boxes with the caption "Orva" on the
// desktop, standard error (and "no" to every question) where there is no display.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orva::installer {

enum class MessageKind { Information, Error };

class UserPrompt {
public:
    virtual ~UserPrompt() = default;
    /// Shows `text` with an OK button and the information or error icon.
    virtual void tell(MessageKind kind, const std::string& text) = 0;
    /// Asks `text` with Yes and No, under the question icon or, with `warning`, the warning
    /// icon; true when the user chose Yes.
    virtual bool ask_yes_no(const std::string& text, bool warning) = 0;
};

/// GTK message dialogs when a display can be opened; otherwise each text goes to standard error
/// and every question is answered "no".
std::unique_ptr<UserPrompt> desktop_user_prompt();

/// Unless `quiet`, shows the text.
void tell_user(UserPrompt& prompt, bool quiet, std::string_view text, MessageKind kind);

}  // namespace orva::installer
