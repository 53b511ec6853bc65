// What the guard's reports become in the shell: the permission request the owner is asked about,
// the refused certificate, and their part of the UI state with the live grants.
#pragma once

#include <nlohmann/json.hpp>

#include "app/state.hpp"

namespace orva::desktop {

/// A report of the page view's guard: a refused permission becomes the prompt (a prompt already
/// waiting keeps its place and the new one is dropped) and opens the permission panel; a refused
/// certificate is kept, under the page's host when the report names no site, and opens the
/// certificate panel; a failure goes to the error list; any other report is kept as it is.
void note_guard_report(AppState& state, GuardReport report);

/// {"asked":{"s","k","n"} or null,"cert":{"s","why"} or null,"phish":text or null,
///  "grants":[{"s","k","n","m"}...]}.
nlohmann::ordered_json guard_json(const AppState& state);

/// The prompt, the certificate and every grant go (after a session).
void clear_guard_prompts(AppState& state);

}  // namespace orva::desktop
