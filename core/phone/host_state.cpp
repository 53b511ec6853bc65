/*
 * Turns the host state into a versioned byte record and back, and applies the edits that sessions
 * make to it in memory. The encoder and decoder walk the same lists in the same order under the
 * same limits, so a change to one needs its twin in the other. Admission chains the smaller edits:
 * stale browsers, then the trusted computer, then the browser. A full list makes room by dropping
 * the entry seen longest ago or, for the history, the front one. Nothing here locks, so threads
 * that share a state must take turns.
 */
#include "phone/host_state.hpp"

#include <algorithm>
#include <limits>

#include "base/bytes.hpp"

namespace orva::core {

namespace {

// The decoder gates each later list on the version that introduced it. A new list therefore goes
// after the history, behind its own gate, with this number raised; without the gate, older records
// would fail to decode.
constexpr std::uint8_t kCurrentVersion = 3;

// A 16-bit count, refused above `max`.
Result<std::size_t> read_count(ByteReader& in, std::size_t max) {
    std::size_t n = ORVA_TRY(in.u16());
    if (n > max) return fail(CoreError::format());
    return n;
}

// The first position with the smallest last seen.
template <typename T>
std::size_t least_recently_seen(const std::vector<T>& list) {
    // The list must not be empty: min_element would then give end(), and erasing there is
    // undefined. Both callers ask only when their list is full.
    return static_cast<std::size_t>(std::min_element(list.begin(), list.end(),
                                                     [](const T& a, const T& b) { return a.last_seen < b.last_seen; }) -
                                    list.begin());
}

}  // namespace

Result<SecretBytes> encode_host_state(const HostState& state) {
    // Every check runs before the first byte is written. The limits also keep each size within 16
    // bits, so the casts of the counts below cannot truncate.
    if (state.browsers.size() > kMaxBrowsers || state.trusted.size() > kMaxTrustedComputers ||
        state.history.size() > kMaxHistoryEntries)
        return fail(CoreError::format());
    for (const auto& browser : state.browsers) {
        if (browser.applied.size() > kMaxAppliedPairs) return fail(CoreError::format());
    }
    for (const auto& entry : state.history) {
        // Refused is the highest outcome; one larger byte would make decode_host_state reject the
        // whole record, not just this entry.
        if (static_cast<std::uint8_t>(entry.outcome) > static_cast<std::uint8_t>(SessionOutcome::Refused))
            return fail(CoreError::format());
    }
    SecretBytes out;
    // Three empty lists give 7 bytes: the version and three 16-bit counts. A browser adds 66 bytes
    // plus 12 for each applied pair, a trusted computer 48, a history entry 45.
    put_u8(out, kCurrentVersion);
    put_u16(out, static_cast<std::uint16_t>(state.browsers.size()));
    for (const auto& b : state.browsers) {
        put_bytes(out, b.device_id);
        put_bytes(out, b.device_key);
        put_u64(out, b.last_seen);
        put_u64(out, b.last_applied);
        put_u16(out, static_cast<std::uint16_t>(b.applied.size()));
        for (const auto& [sequence, item_id] : b.applied) {
            put_u64(out, sequence);
            put_u32(out, item_id);
        }
    }
    put_u16(out, static_cast<std::uint16_t>(state.trusted.size()));
    for (const auto& t : state.trusted) {
        put_bytes(out, t.link_key);
        put_u64(out, t.since);
        put_u64(out, t.last_seen);
    }
    put_u16(out, static_cast<std::uint16_t>(state.history.size()));
    for (const auto& h : state.history) {
        put_u64(out, h.when);
        put_bytes(out, h.link_key);
        put_u8(out, static_cast<std::uint8_t>(h.outcome));
        put_u32(out, h.changes);
    }
    return out;
}

Result<HostState> decode_host_state(ByteView record) {
    ByteReader in(record);
    std::uint8_t version = ORVA_TRY(in.u8());
    if (version < 1 || version > kCurrentVersion) return fail(CoreError::format());
    HostState state;
    std::size_t browsers = ORVA_TRY(read_count(in, kMaxBrowsers));
    // read_count has already held the count to 256, so a corrupt record cannot force a huge
    // reservation.
    state.browsers.reserve(browsers);
    for (std::size_t i = 0; i < browsers; ++i) {
        BrowserRecord b;
        b.device_id = ORVA_TRY(in.array<16>());
        b.device_key = ORVA_TRY(in.array<32>());
        b.last_seen = ORVA_TRY(in.u64());
        b.last_applied = ORVA_TRY(in.u64());
        std::size_t pairs = ORVA_TRY(read_count(in, kMaxAppliedPairs));
        b.applied.reserve(pairs);
        for (std::size_t p = 0; p < pairs; ++p) {
            std::uint64_t sequence = ORVA_TRY(in.u64());
            std::uint32_t item_id = ORVA_TRY(in.u32());
            b.applied.emplace_back(sequence, item_id);
        }
        state.browsers.push_back(std::move(b));
    }
    // A version 1 record ends after the browsers and a version 2 record after this list; what is
    // absent stays empty.
    if (version >= 2) {
        std::size_t trusted = ORVA_TRY(read_count(in, kMaxTrustedComputers));
        for (std::size_t i = 0; i < trusted; ++i) {
            TrustedComputer t;
            t.link_key = ORVA_TRY(in.array<32>());
            t.since = ORVA_TRY(in.u64());
            t.last_seen = ORVA_TRY(in.u64());
            state.trusted.push_back(t);
        }
    }
    if (version >= 3) {
        std::size_t history = ORVA_TRY(read_count(in, kMaxHistoryEntries));
        for (std::size_t i = 0; i < history; ++i) {
            HistoryEntry h;
            h.when = ORVA_TRY(in.u64());
            h.link_key = ORVA_TRY(in.array<32>());
            std::uint8_t outcome = ORVA_TRY(in.u8());
            // Checked before the cast, so no decoded entry holds a value without an enumerator.
            if (outcome > static_cast<std::uint8_t>(SessionOutcome::Refused)) return fail(CoreError::format());
            h.outcome = static_cast<SessionOutcome>(outcome);
            h.changes = ORVA_TRY(in.u32());
            state.history.push_back(h);
        }
    }
    // Leftover bytes mean that version and content disagree, as when a version 1 record carries a
    // trusted list.
    if (!in.at_end()) return fail(CoreError::format());
    return state;
}

void remove_stale_browsers(HostState& state, std::uint64_t now, std::uint64_t lifetime) {
    std::erase_if(state.browsers, [&](const BrowserRecord& b) {
        // The sum saturates, because a last_seen near the 64-bit maximum would otherwise wrap to a
        // small `until` and the browser would go as stale. With the default lifetime, a browser
        // seen at 1,000 has `until` 260,200: it stays at that second and goes at 260,201.
        std::uint64_t until = b.last_seen > std::numeric_limits<std::uint64_t>::max() - lifetime
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : b.last_seen + lifetime;
        return until < now;
    });
}

void touch_trusted_computer(HostState& state, const PublicKey32& link_key, std::uint64_t now) {
    for (auto& t : state.trusted) {
        if (t.link_key == link_key) {
            // `since` keeps the time the computer was added; it starts anew only after a removal
            // or eviction.
            t.last_seen = now;
            return;
        }
    }
    if (state.trusted.size() >= kMaxTrustedComputers)
        state.trusted.erase(state.trusted.begin() + static_cast<std::ptrdiff_t>(least_recently_seen(state.trusted)));
    state.trusted.push_back({link_key, now, now});
}

Result<std::size_t> find_or_add_browser(HostState& state, const DeviceId& device_id, const PublicKey32& device_key,
                                        std::uint64_t now) {
    for (std::size_t i = 0; i < state.browsers.size(); ++i) {
        auto& b = state.browsers[i];
        if (b.device_id != device_id) continue;
        // The key is compared before last_seen is written, so a mismatch does not prolong the
        // record's life.
        if (b.device_key != device_key) return fail(CoreError::rejected("device key mismatch"));
        b.last_seen = now;
        return i;
    }
    // Eviction also loses the browser's last_applied and applied pairs; if it returns, it starts
    // again from sequence 0.
    if (state.browsers.size() >= kMaxBrowsers)
        state.browsers.erase(state.browsers.begin() + static_cast<std::ptrdiff_t>(least_recently_seen(state.browsers)));
    BrowserRecord fresh;
    fresh.device_id = device_id;
    fresh.device_key = device_key;
    fresh.last_seen = now;
    state.browsers.push_back(std::move(fresh));
    return state.browsers.size() - 1;
}

Result<std::uint64_t> admit_browser(HostState& state, std::uint64_t now, bool trusted, const PublicKey32& link_key,
                                    const DeviceId& device_id, const PublicKey32& device_key, std::uint64_t lifetime) {
    // Stale browsers go first. That frees places before anything is evicted, and lets an id whose
    // record has expired come back with a new key instead of failing as a mismatch.
    remove_stale_browsers(state, now, lifetime);
    if (trusted) touch_trusted_computer(state, link_key, now);
    std::size_t at = ORVA_TRY(find_or_add_browser(state, device_id, device_key, now));
    return state.browsers[at].last_applied;
}

bool note_browser_seen(HostState& state, const DeviceId& device_id, std::uint64_t now) {
    bool found = false;
    // There is no early exit: decode_host_state accepts duplicate ids, so each match is refreshed.
    for (auto& b : state.browsers) {
        if (b.device_id != device_id) continue;
        b.last_seen = now;
        found = true;
    }
    return found;
}

bool remove_browser(HostState& state, const DeviceId& device_id) {
    return std::erase_if(state.browsers, [&](const BrowserRecord& b) { return b.device_id == device_id; }) > 0;
}

bool remove_trusted_computer(HostState& state, const PublicKey32& link_key) {
    return std::erase_if(state.trusted, [&](const TrustedComputer& t) { return t.link_key == link_key; }) > 0;
}

bool is_trusted_computer(const HostState& state, const PublicKey32& link_key) {
    return std::any_of(state.trusted.begin(), state.trusted.end(),
                       [&](const TrustedComputer& t) { return t.link_key == link_key; });
}

void append_history(HostState& state, const HistoryEntry& entry) {
    // Drops enough from the front to leave 199 before the push. With 200 entries that is 200 - 200
    // + 1 = 1; a list of 203 would lose 4.
    if (state.history.size() >= kMaxHistoryEntries)
        state.history.erase(state.history.begin(),
                            state.history.begin() +
                                static_cast<std::ptrdiff_t>(state.history.size() - kMaxHistoryEntries + 1));
    state.history.push_back(entry);
}

}  // namespace orva::core
