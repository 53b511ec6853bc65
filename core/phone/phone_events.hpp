// What the phone's side tells the phone's screen, and what the owner answers. Every part of the
// phone's side posts one JSON object text (its first member "type") into the service's
// `PhoneEventQueue`; the texts are made here, with the trusted list the screen shows and the
// readers of the owner's command arguments.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "phone/lockout.hpp"

namespace orva::core {

/// A first-in-first-out queue of event texts shared by every thread of the phone's side; it holds
/// at most 256, dropping the oldest to make room.
class PhoneEventQueue {
public:
    static constexpr std::size_t kCapacity = 256;

    /// Appends a text, dropping the oldest first when the queue is full.
    void push(std::string text);
    /// The oldest text, or none when the queue is empty.
    std::optional<std::string> pop();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> texts_;
};

// Event texts. Fingerprints are the link fingerprint texts of computers' link keys; reasons are
// the display texts of errors. Every text value is JSON-quoted here.

/// {"type":"listening","port":…}
std::string listening_event(std::uint16_t port);
/// {"type":"approve","id":…,"code":…,"trusted":…,"fp":…,"strict":…,"scanned":…}; the id numbers
/// the request so that the owner's answer can quote it.
std::string approve_event(std::uint32_t id, std::string_view code, bool trusted, std::string_view fingerprint,
                          bool strict, bool scanned);
/// {"type":"withdrawn","id":…}: the computer of that approval request left before the owner answered.
std::string approval_withdrawn_event(std::uint32_t id);
/// {"type":"serving","local":true}
std::string serving_local_event();
/// {"type":"serving","fp":…,"guest":…}
std::string serving_event(std::string_view fingerprint, bool guest);
/// {"type":"trusted","list":[…]}
std::string trusted_event(std::span<const std::string> fingerprints);
/// {"type":"stepup","id":…,"site":…,"local":…}
std::string stepup_event(std::uint32_t id, std::string_view site, bool local);
/// {"type":"passkey","id":…,"local":…, then the prompt object's members (the prompt without its
/// opening "{"). A prompt that is not an object gives an event with no further members.
std::string passkey_event(std::uint32_t id, bool local, std::string_view prompt);
/// {"type":"join","state":"dialing"}
std::string join_dialing_event();
/// {"type":"join","ok":false,"reason":…} with the error's display text.
std::string join_failed_event(const CoreError& error);
/// The join failure of a joined computer whose secure link could not be set up.
std::string join_link_failed_event();
/// The join failure of a joined computer whose key is not the one in the code.
std::string join_wrong_computer_event();
/// {"type":"home","ok":false,"reason":…} with the error's display text.
std::string home_failed_event(const CoreError& error);
/// {"type":"alert","kind":"lockout","minutes":…}
std::string lockout_alert_event(std::uint64_t minutes);
/// {"type":"alert","kind":"refused","fp":…}
std::string refused_alert_event(std::string_view fingerprint);
/// {"type":"ended","local":…,"ok":true,"applied":…,"crumbs":…,"pushed":…}
std::string ended_event(bool local, std::uint64_t applied, std::uint64_t crumbs, std::uint64_t pushed);
/// {"type":"ended","local":…,"ok":false,"reason":"disconnected on this phone"}
std::string ended_on_phone_event(bool local);
/// {"type":"ended","local":…,"ok":false,"reason":…} with the error's display text.
std::string ended_with_error_event(bool local, const CoreError& error);
/// {"type":"problem","text":…}: a failure the owner is not asked about but that must not pass
/// unseen (a record the phone keeps could not be written, …); the text is `what`, ": " and the
/// error's display text. The phone's diagnostics show it; the simulated phone passes it to the
/// shell's error ring.
std::string problem_event(std::string_view what, const CoreError& error);

/// A trusted computer as the phone's screen lists it: its link fingerprint and its link key.
struct TrustedEntry {
    std::string name;
    PublicKey32 key{};
    bool operator==(const TrustedEntry&) const = default;
};

/// Appends the entry unless one with the same key is listed; gives whether it was added.
bool add_trusted_entry(std::vector<TrustedEntry>& list, std::string name, const PublicKey32& key);

/// Removes every entry with this name; gives the key of the first, or none when none had it.
std::optional<PublicKey32> remove_trusted_named(std::vector<TrustedEntry>& list, std::string_view name);

/// The trusted computers of a host state as the screen lists them (named by link fingerprint), in
/// stored order.
std::vector<TrustedEntry> trusted_entries_from_state(const std::vector<TrustedComputer>& trusted);

/// The names in list order, for the "trusted" event.
std::vector<std::string> trusted_names(const std::vector<TrustedEntry>& list);

// The owner's command arguments as the phone's screen sends them.

/// "1" and "once" admit once, "trust" trusts, "guest" admits a guest; anything else denies.
ApprovalAnswer parse_approval_answer(std::string_view text);

/// "id|answer" with the answer read as `parse_approval_answer` does; none without a bar or with
/// an id that is not an unsigned 32-bit number.
std::optional<ApprovalReply> parse_approval_choice(std::string_view text);

struct StepUpChoice {
    std::uint32_t id = 0;
    bool allow = false;
};
/// "id|1" allows and "id|anything else" refuses; none without a bar or with an id that is not an
/// unsigned 32-bit number.
std::optional<StepUpChoice> parse_stepup_choice(std::string_view text);

struct PasskeyChoice {
    std::uint32_t id = 0;
    std::int32_t account = -1;  // index into the prompt's accounts; -1 refuses
};
/// "id|account"; none without a bar, or when the id is not an unsigned or the account not a
/// signed 32-bit number.
std::optional<PasskeyChoice> parse_passkey_choice(std::string_view text);

}  // namespace orva::core
