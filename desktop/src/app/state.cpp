/*
 * Records errors and derives the link's condition from the visit's fields, changing nothing but
 * the error log.
 */
#include "app/state.hpp"

#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

void note_error(AppState& state, ShownValue line) { state.errors.note(std::move(line)); }
void note_core_error(AppState& state, const core::CoreError& error) { state.errors.note(failure_value(error)); }
void note_webview_error(AppState& state, const EngineError& error) { state.errors.note(error); }

bool link_down_in_visit(const AppState& state) {
    auto link = state.visit.link_state;
    return link == LinkState::Lost ||
           (state.visit.approved_at && (link == LinkState::Connecting || link == LinkState::Approving));
}

std::string link_text(const AppState& state) {
    switch (state.visit.link_state) {
        case LinkState::Anonymous: return "anon";
        case LinkState::Connecting: return "connecting";
        case LinkState::Approving: return "approve";
        case LinkState::Live:
            // Readiness is tested first, so "syncing" appears only for a ready wallet that still
            // awaits acknowledgements.
            if (!state.visit.wallet_ready) return "warm";
            if (!state.visit.awaiting_ack.empty()) return "syncing";
            return "synced";
        case LinkState::Lost: return "lost";
    }
    return "anon";
}

}  // namespace orva::desktop
