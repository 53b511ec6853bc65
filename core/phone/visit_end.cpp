/*
 * Turns a session's result into the kind of end, a lockout test and the "ended" event. Rejections
 * are told apart by their message text, so rewording those messages where they are raised changes
 * the outcome here.
 */
#include "phone/visit_end.hpp"

#include "phone/phone_events.hpp"

namespace orva::core {

VisitEnd classify_visit_end(const Result<SessionSummary>& result, bool ended_on_phone) {
    if (result) return {true, static_cast<std::uint32_t>(result->applied)};
    const auto& error = result.error();
    bool ended_here = error.kind() == CoreError::Kind::Rejected &&
                      (error.text() == "ended on this phone" || error.text().starts_with("the guest session"));
    return {ended_here || ended_on_phone, 0};
}

bool is_lockout_refusal(const CoreError& error) {
    return error.kind() == CoreError::Kind::Rejected && error.text().starts_with("too many attempts");
}

std::string ended_event_for(bool local, const Result<SessionSummary>& result, bool ended_on_phone) {
    if (result) return ended_event(local, result->applied, result->crumbs, result->pushed);
    // Checked after the summary, so a visit that finished normally still reports its counts.
    if (ended_on_phone) return ended_on_phone_event(local);
    return ended_with_error_event(local, result.error());
}

}  // namespace orva::core
