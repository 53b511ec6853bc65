/*
 * Turns what happens on the phone's side into JSON texts by plain concatenation, queues them, and
 * reads the owner's answers back into typed values. Only the queue holds state, under its own
 * mutex; the other functions work on their arguments alone, so a caller that shares a trusted list
 * between threads has to lock it. Text values go through json_quote, except two inputs spliced in
 * as finished JSON: quoted names and the passkey prompt. The id sent in an approve, step-up or
 * passkey event comes back before the bar in the answer, which is how a reply finds its request.
 */
#include "phone/phone_events.hpp"

#include <limits>

#include "base/numbers.hpp"
#include "base/json_string.hpp"
#include "base/text.hpp"
#include "link/link.hpp"

namespace orva::core {

namespace {

const char* flag(bool on) { return on ? "true" : "false"; }

// Nothing is escaped here, so each element must already be a JSON string. An empty span gives an
// empty text, which makes the caller's brackets "[]".
std::string joined(std::span<const std::string> quoted) {
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (i > 0) out += ',';
        out += quoted[i];
    }
    return out;
}

// Ids and answers are written with at most 20 digits.
constexpr std::size_t kMaxDigits = 20;

// Decimal digits with at most one leading "+", within 32 bits.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    // The 32-bit limit passed here is what keeps the narrowing cast below from losing bits.
    auto value = read_decimal(text, std::numeric_limits<std::uint32_t>::max(),
                              {.plus_sign = true, .max_digits = kMaxDigits});
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Decimal digits with at most one leading "+" or "-", within signed 32 bits.
std::optional<std::int32_t> read_i32(std::string_view text) {
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // The two ranges differ by one: after "-" the magnitude may reach 2147483648, otherwise it
    // stops at 2147483647.
    std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    auto value = read_decimal(text, limit, {.max_digits = kMaxDigits});
    if (!value) return std::nullopt;
    // Negated in 64 bits because the magnitude 2147483648 does not fit a signed 32-bit value
    // before the sign is applied.
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*value)) : static_cast<std::int32_t>(*value);
}

// Splits at the first bar only: "7|a|b" gives "7" and "a|b". Both halves are views into `text` and
// live no longer than it does.
std::optional<std::pair<std::string_view, std::string_view>> split_bar(std::string_view text) {
    auto bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, bar), text.substr(bar + 1)};
}

}  // namespace

void PhoneEventQueue::push(std::string text) {
    std::lock_guard lock(mutex_);
    // Room is made before the append, so the size never passes 256: push 257 onto an unread queue
    // drops the first text. Neither the producer nor the reader is told of the loss.
    if (texts_.size() >= kCapacity) texts_.pop_front();
    texts_.push_back(std::move(text));
}

// Does not wait for a text; a reader that gets none has to ask again later.
std::optional<std::string> PhoneEventQueue::pop() {
    std::lock_guard lock(mutex_);
    if (texts_.empty()) return std::nullopt;
    // Moved out before pop_front, which destroys the element.
    auto text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

// A snapshot: other threads may push or pop as soon as the lock is released, so a non-zero size
// does not promise that the next pop gives a text.
std::size_t PhoneEventQueue::size() const {
    std::lock_guard lock(mutex_);
    return texts_.size();
}

std::string listening_event(std::uint16_t port) {
    return R"({"type":"listening","port":)" + std::to_string(port) + "}";
}

std::string approve_event(std::uint32_t id, std::string_view code, bool trusted, std::string_view fingerprint,
                          bool strict, bool scanned) {
    return R"({"type":"approve","id":)" + std::to_string(id) + R"(,"code":)" + json_quote(code) + R"(,"trusted":)" +
           flag(trusted) + R"(,"fp":)" + json_quote(fingerprint) + R"(,"strict":)" + flag(strict) + R"(,"scanned":)" +
           flag(scanned) + "}";
}

std::string approval_withdrawn_event(std::uint32_t id) {
    return R"({"type":"withdrawn","id":)" + std::to_string(id) + "}";
}

std::string serving_local_event() { return R"({"type":"serving","local":true})"; }

std::string serving_event(std::string_view fingerprint, bool guest) {
    return R"({"type":"serving","fp":)" + json_quote(fingerprint) + R"(,"guest":)" + flag(guest) + "}";
}

std::string trusted_event(std::span<const std::string> fingerprints) {
    // These views borrow from `fingerprints`, which outlives them because the result is built
    // before the function returns.
    std::vector<std::string_view> names(fingerprints.begin(), fingerprints.end());
    return R"({"type":"trusted","list":[)" + joined(quote_names(names)) + "]}";
}

std::string stepup_event(std::uint32_t id, std::string_view site, bool local) {
    return R"({"type":"stepup","id":)" + std::to_string(id) + R"(,"site":)" + json_quote(site) + R"(,"local":)" +
           flag(local) + "}";
}

std::string passkey_event(std::uint32_t id, bool local, std::string_view prompt) {
    std::string out = R"({"type":"passkey","id":)" + std::to_string(id) + R"(,"local":)" + flag(local);
    // The prompt's own closing brace ends the event: with id 7, {"op":"get"} becomes
    // {"type":"passkey","id":7,"local":true,"op":"get"}. "{}" has size 2 and takes the other
    // branch, since a comma followed by "}" would not be valid JSON. Only the outer braces are
    // checked, so the members inside must be well formed already.
    if (prompt.size() > 2 && prompt.front() == '{' && prompt.back() == '}') {
        out += ',';
        out += prompt.substr(1);
    } else {
        out += '}';
    }
    return out;
}

std::string join_dialing_event() { return R"({"type":"join","state":"dialing"})"; }

std::string join_failed_event(const CoreError& error) {
    return R"({"type":"join","ok":false,"reason":)" + json_quote(error.display()) + "}";
}

// The reason is a fixed text with no character that JSON escapes, so it stands in the literal
// without json_quote. Keep that in mind when rewording it.
std::string join_link_failed_event() {
    return R"({"type":"join","ok":false,"reason":"the secure link with the computer could not be set up"})";
}

std::string join_wrong_computer_event() {
    return R"({"type":"join","ok":false,"reason":"the computer that answered is not the one in the code"})";
}

std::string home_failed_event(const CoreError& error) {
    return R"({"type":"home","ok":false,"reason":)" + json_quote(error.display()) + "}";
}

std::string lockout_alert_event(std::uint64_t minutes) {
    return R"({"type":"alert","kind":"lockout","minutes":)" + std::to_string(minutes) + "}";
}

std::string refused_alert_event(std::string_view fingerprint) {
    return R"({"type":"alert","kind":"refused","fp":)" + json_quote(fingerprint) + "}";
}

std::string ended_event(bool local, std::uint64_t applied, std::uint64_t crumbs, std::uint64_t pushed) {
    // The std::string conversion is needed because a literal and the pointer that flag returns
    // cannot be joined with "+".
    return R"({"type":"ended","local":)" + std::string(flag(local)) + R"(,"ok":true,"applied":)" +
           std::to_string(applied) + R"(,"crumbs":)" + std::to_string(crumbs) + R"(,"pushed":)" +
           std::to_string(pushed) + "}";
}

std::string ended_on_phone_event(bool local) {
    return R"({"type":"ended","local":)" + std::string(flag(local)) +
           R"(,"ok":false,"reason":"disconnected on this phone"})";
}

std::string ended_with_error_event(bool local, const CoreError& error) {
    return R"({"type":"ended","local":)" + std::string(flag(local)) + R"(,"ok":false,"reason":)" +
           json_quote(error.display()) + "}";
}

std::string problem_event(std::string_view what, const CoreError& error) {
    // Joined first and quoted once, so both parts are escaped within a single JSON string.
    return R"({"type":"problem","text":)" + json_quote(std::string(what) + ": " + error.display()) + "}";
}

bool add_trusted_entry(std::vector<TrustedEntry>& list, std::string name, const PublicKey32& key) {
    for (const auto& entry : list) {
        // The key alone decides. A listed entry keeps its old name, and entries with different
        // keys may share a name.
        if (entry.key == key) return false;
    }
    list.push_back({std::move(name), key});
    return true;
}

// `name` must not be a view into an entry of `list`, because erasing moves entries while the name
// is still being compared.
std::optional<PublicKey32> remove_trusted_named(std::vector<TrustedEntry>& list, std::string_view name) {
    std::optional<PublicKey32> first;
    for (const auto& entry : list) {
        if (entry.name == name) {
            // Copied before the erase. When two entries share the name, both go but only the first
            // one's key is reported.
            first = entry.key;
            break;
        }
    }
    std::erase_if(list, [&](const TrustedEntry& entry) { return entry.name == name; });
    return first;
}

// Copies one entry per stored computer without the duplicate check of add_trusted_entry.
std::vector<TrustedEntry> trusted_entries_from_state(const std::vector<TrustedComputer>& trusted) {
    std::vector<TrustedEntry> entries;
    entries.reserve(trusted.size());
    for (const auto& computer : trusted) entries.push_back({link_fingerprint(computer.link_key), computer.link_key});
    return entries;
}

std::vector<std::string> trusted_names(const std::vector<TrustedEntry>& list) {
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const auto& entry : list) names.push_back(entry.name);
    return names;
}

// The match is exact and case-sensitive, so "Trust", " once" and an empty text all deny.
ApprovalAnswer parse_approval_answer(std::string_view text) {
    if (text == "1" || text == "once") return ApprovalAnswer::Once;
    if (text == "trust") return ApprovalAnswer::Trust;
    if (text == "guest") return ApprovalAnswer::Guest;
    return ApprovalAnswer::Deny;
}

// A bad id gives none, but a bad answer is still a reply: "7|trust" trusts request 7, "7|" denies
// it, and "7" alone gives none.
std::optional<ApprovalReply> parse_approval_choice(std::string_view text) {
    auto parts = split_bar(text);
    if (!parts) return std::nullopt;
    auto id = read_u32(parts->first);
    if (!id) return std::nullopt;
    return ApprovalReply{*id, parse_approval_answer(parts->second)};
}

std::optional<StepUpChoice> parse_stepup_choice(std::string_view text) {
    auto parts = split_bar(text);
    if (!parts) return std::nullopt;
    auto id = read_u32(parts->first);
    if (!id) return std::nullopt;
    // Only "1" allows here; "once", which admits in an approval, refuses a step-up.
    return StepUpChoice{*id, parts->second == "1"};
}

// Unlike the other two readers, an unreadable second half gives none rather than a refusal: "7|x"
// is none, while "7|-1" refuses request 7.
std::optional<PasskeyChoice> parse_passkey_choice(std::string_view text) {
    auto parts = split_bar(text);
    if (!parts) return std::nullopt;
    auto id = read_u32(parts->first);
    auto account = read_i32(parts->second);
    if (!id || !account) return std::nullopt;
    // The account is checked for its 32-bit range only, so the caller must compare it with the
    // accounts it offered before using it as an index.
    return PasskeyChoice{*id, *account};
}

}  // namespace orva::core
