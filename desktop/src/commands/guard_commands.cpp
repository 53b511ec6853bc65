/*
 * Turns the owner's answers to a permission prompt, a live grant and a certificate notice into
 * changes of the privacy state. Allowing is the one answer here that also reloads the page.
 */
#include "commands/guard_commands.hpp"

#include "visit/login_fill.hpp"

namespace orva::desktop {

void command_perm_allow(AppState& state, const std::string&, LoopControl&) {
    auto prompt = std::move(state.privacy.permission_prompt);
    // The prompt is gone before the grant is made, so a second allow finds none and returns.
    state.privacy.permission_prompt.reset();
    if (!prompt) return;
    state.privacy.permission_grants->grant(prompt->site, prompt->kind);
    if (state.views.page_view) state.views.page_view->reload();
}

void command_perm_deny(AppState& state, const std::string&, LoopControl&) { state.privacy.permission_prompt.reset(); }

void command_perm_remove(AppState& state, const std::string& argument, LoopControl&) {
    auto parts = split_at_bar(argument);
    if (!parts) return;
    auto field = parse_i32_field(*parts);
    if (!field) return;
    state.privacy.permission_grants->revoke(field->first, static_cast<std::uint32_t>(field->second));
}

void command_cert_ok(AppState& state, const std::string&, LoopControl&) { state.privacy.certificate_error.reset(); }

}  // namespace orva::desktop
