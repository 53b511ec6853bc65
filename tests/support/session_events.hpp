// Test helper: one line of text for each event a computer's session reports, so that tests
// compare sessions as lists of lines.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "computer/browser_session.hpp"
#include "base/text.hpp"

namespace orva::test {

/// Short printable contents as a quoted text, anything else as its size.
inline std::string content(core::ByteView bytes) {
    // Up to 16 bytes, each from 0x20 to 0x7e, are shown as text: five letters read as "hello" in
    // quotes, 17 letters as 17 bytes. Empty contents count as printable and give a pair of quotes.
    bool printable = bytes.size() <= 16;
    for (auto b : bytes) printable = printable && b >= 0x20 && b < 0x7f;
    if (printable) return "\"" + std::string(core::as_text(bytes)) + "\"";
    return std::to_string(bytes.size()) + " bytes";
}

// The visitor is compiled once for each event type and `if constexpr` keeps just the matching
// branch, so a branch may use fields that other events lack. Tests compare these lines as text, so
// a change of wording here changes what they must expect.
inline std::string describe(const core::SessionEvent& event) {
    using namespace orva::core;
    namespace ev = orva::core::session_event;
    // Enums and flags are cast to int before they get here, so they print as numbers, such as
    // guest=1.
    auto n = [](auto value) { return std::to_string(value); };
    return std::visit(
        [&](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::Connected>) {
                // Two bytes of the key, four hex digits, keep the line short; keys that share
                // those two bytes read the same.
                return "Connected " + hex_lower(ByteView(e.wallet_key).first(2)) + " L=" + n(e.last_sequence) +
                       " guest=" + n(int(e.guest));
            } else if constexpr (std::is_same_v<E, ev::ItemArrived>) {
                return "ItemArrived " + std::string(e.name.view()) + " " + content(e.bytes) +
                       " req=" + n(e.request_id) + " id=" + n(e.item_id) + " class=" + n(int(e.item_class));
            } else if constexpr (std::is_same_v<E, ev::ItemListed>) {
                return "ItemListed " + std::string(e.name.view()) + " size=" + n(e.size) + " id=" + n(e.item_id) +
                       " class=" + n(int(e.item_class));
            } else if constexpr (std::is_same_v<E, ev::ItemGone>) {
                return "ItemGone " + n(e.item_id);
            } else if constexpr (std::is_same_v<E, ev::RangeArrived>) {
                return "RangeArrived " + content(e.bytes) + " off=" + n(e.offset) + " req=" + n(e.request_id) +
                       " id=" + n(e.item_id);
            } else if constexpr (std::is_same_v<E, ev::ClassDone>) {
                return "ClassDone " + n(int(e.item_class));
            } else if constexpr (std::is_same_v<E, ev::EntryAcked>) {
                return "EntryAcked " + n(e.sequence) + " id=" + n(e.item_id);
            } else if constexpr (std::is_same_v<E, ev::RequestFailed>) {
                return "RequestFailed " + n(e.request_id) + " code=" + n(int(e.code));
            } else if constexpr (std::is_same_v<E, ev::EggAnswered>) {
                return "EggAnswered " + n(e.egg_id) + " id=" + n(e.item_id) + " status=" + n(int(e.status));
            } else if constexpr (std::is_same_v<E, ev::StepUpAnswered>) {
                return "StepUpAnswered " + n(e.request_id) + (e.approved ? " yes" : " no");
            } else if constexpr (std::is_same_v<E, ev::PasskeyAnswered>) {
                // Of the record, only the status and the kind reach the line, so a test must look
                // at the event itself for more.
                return "PasskeyAnswered " + n(e.request_id) + " status=" + n(int(e.record.status)) +
                       " kind=" + n(int(e.record.kind));
            } else if constexpr (std::is_same_v<E, ev::Ended>) {
                return "Ended " + n(int(e.reason));
            } else {
                // Takes every type not named above. A new event needs its own branch: without an
                // `error` it does not compile here, and with one it would read as LinkLost.
                return "LinkLost " + e.error.display();
            }
        },
        event);
}

}  // namespace orva::test
