/*
 * Shows messages and yes-or-no questions as GTK dialogs, or on standard error when no display can
 * be opened. The prompt handed to callers picks one of the two at its first text and passes every
 * call on to it. `tell_user` drops messages in a quiet run, but questions do not go through it, so
 * a caller has to check for quiet before asking.
 */
#include "user_prompt.hpp"

#include <cstdio>

#include <gtk/gtk.h>

namespace orva::installer {

namespace {

/// Runs one dialog to its answer and lets it close before the next.
GtkResponseType run_dialog(GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
    // The text goes in as an argument to "%s", so a percent sign in a path or system error is
    // shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Orva");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    auto response = static_cast<GtkResponseType>(gtk_dialog_run(GTK_DIALOG(dialog)));
    // No GTK main loop runs between dialogs, so the pending events are handled here; otherwise the
    // closed window could stay on screen during the work that follows.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return response;
}

class GtkUserPrompt final : public UserPrompt {
public:
    void tell(MessageKind kind, const std::string& text) override {
        run_dialog(kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
    }
    // Closing the dialog without choosing a button gives another response than Yes and so counts
    // as no.
    bool ask_yes_no(const std::string& text, bool warning) override {
        return run_dialog(warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text) ==
               GTK_RESPONSE_YES;
    }
};

class TerminalUserPrompt final : public UserPrompt {
public:
    void tell(MessageKind, const std::string& text) override { std::fprintf(stderr, "Orva: %s\n", text.c_str()); }
    bool ask_yes_no(const std::string& text, bool) override {
        std::fprintf(stderr, "Orva: %s\nOrva: no display to answer on, so the answer is no.\n", text.c_str());
        return false;
    }
};

/// Opens the display only when there is something to show, so that a quiet run or a launch
/// never waits for it.
class DesktopUserPrompt final : public UserPrompt {
public:
    void tell(MessageKind kind, const std::string& text) override { chosen().tell(kind, text); }
    bool ask_yes_no(const std::string& text, bool warning) override { return chosen().ask_yes_no(text, warning); }

private:
    UserPrompt& chosen() {
        if (!chosen_) {
            if (gtk_init_check(nullptr, nullptr))
                chosen_ = std::make_unique<GtkUserPrompt>();
            else
                chosen_ = std::make_unique<TerminalUserPrompt>();
        }
        return *chosen_;
    }
    // Null until the first text, then kept, so the display is tried only once.
    std::unique_ptr<UserPrompt> chosen_;
};

}  // namespace

std::unique_ptr<UserPrompt> desktop_user_prompt() { return std::make_unique<DesktopUserPrompt>(); }

void tell_user(UserPrompt& prompt, bool quiet, std::string_view text, MessageKind kind) {
    if (!quiet) prompt.tell(kind, std::string(text));
}

}  // namespace orva::installer
