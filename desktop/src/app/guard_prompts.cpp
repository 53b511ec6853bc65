/*
 * Turns guard reports into panels and into the JSON the UI page draws them from. note_guard_report
 * stores the prompt or certificate error in the privacy state and opens its panel, guard_json
 * reads that state together with the live grants, and clear_guard_prompts empties it when a visit
 * ends. Failures take another path, through guard_failure to the error list.
 */
#include "app/guard_prompts.hpp"

#include <array>

#include "ui_text/shell_notes.hpp"

#include "app/state_push.hpp"

namespace orva::desktop {

using Json = nlohmann::ordered_json;

namespace {

/// A failure of the page's protections, as the engine writes it, read back as the shell's text;
/// the engine's own detail stays a value.
ShownValue guard_failure(std::string_view text) {
    static constexpr std::array kGuard{UiText::problem_no_filter, UiText::problem_no_params_script,
                                       UiText::problem_no_banner_script, UiText::problem_no_passkeys};
    // Text that matches none of the four is kept word for word.
    if (auto shown = match_shown_text(text, kGuard)) return *shown;
    return std::string(text);
}

}  // namespace

void note_guard_report(AppState& state, GuardReport report) {
    auto& privacy = state.privacy;
    switch (report.kind) {
        case GuardReport::Kind::Failure: note_error(state, guard_failure(report.text)); return;
        case GuardReport::Kind::PermissionAsked:
            // Only the first request becomes the prompt, but a dropped one still reaches
            // guard_report below.
            if (!privacy.permission_prompt) {
                privacy.permission_prompt = PrivacyState::PermissionPrompt{report.site, report.permission, report.text};
                ui_open(state, "permission");
            }
            break;
        case GuardReport::Kind::CertificateError: {
            std::string site = report.site;
            if (site.empty()) {
                // The host is shared with the page view's navigation handler; the lock covers just
                // this copy and is released before the panel opens.
                std::lock_guard lock(privacy.page_host->mutex);
                site = privacy.page_host->host;
            }
            privacy.certificate_error = PrivacyState::CertificateError{std::move(site), report.text};
            ui_open(state, "cert");
            break;
        }
        case GuardReport::Kind::NavigationError: break;
    }
    // Moved last because the cases above copy from the report; failures have returned already and
    // never replace the kept one.
    privacy.guard_report = std::move(report);
}

Json guard_json(const AppState& state) {
    const auto& privacy = state.privacy;
    Json out;
    const auto& asked = privacy.permission_prompt;
    out["asked"] = asked ? Json{{"s", asked->site}, {"k", asked->kind}, {"n", asked->name}} : Json(nullptr);
    const auto& cert = privacy.certificate_error;
    // The reason's text id lets the page say it in Spanish.
    auto why = cert ? certificate_reason_text(cert->reason) : std::nullopt;
    out["cert"] = cert ? Json{{"s", cert->site},
                              {"why", cert->reason},
                              {"whyId", why ? Json(ui_text_entry(why->text).id) : Json(nullptr)}}
                       : Json(nullptr);
    out["phish"] = privacy.phish_host ? Json(*privacy.phish_host) : Json(nullptr);
    // Starts as an array so that no grants gives [] and not null.
    Json grants = Json::array();
    for (const auto& row : privacy.permission_grants->list())
        grants.push_back({{"s", row.site}, {"k", row.kind}, {"n", row.label}, {"m", row.minutes_left}});
    out["grants"] = std::move(grants);
    return out;
}

void clear_guard_prompts(AppState& state) {
    state.privacy.permission_grants->clear();
    state.privacy.permission_prompt.reset();
    state.privacy.certificate_error.reset();
}

}  // namespace orva::desktop
