/*
 * Converts the browser records to byte strings and back, and holds the matching and history rules
 * that work on the decoded lists. A record is a magic followed by its fields; a list record puts a
 * u32 count before its entries. The list decoders share decode_list, which calls one small reader
 * per entry, while the encoders write the same fields in the same order by hand, so a layout
 * change must be made on both sides. The first failed read or check ends the whole call, so a
 * caller gets a complete list or an error. Nothing is remembered between calls.
 */
#include "wallet/records.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

constexpr std::string_view kLoginsMagic = "ORLG1";
constexpr std::string_view kCookiesMagic = "ORCK1";
constexpr std::string_view kBookmarksMagic = "ORBM1";
constexpr std::string_view kHistoryMagic = "ORHS1";
constexpr std::string_view kNotesMagic = "ORNT1";
constexpr std::string_view kSensitiveMagic = "ORSS1";
constexpr std::string_view kSessionMagic = "ORSS1";
constexpr std::string_view kDisplayMagic = "ORDS1";

// Only these five steps pass; 110 is refused although it lies between two of them. Both display
// codecs ask here, so writing and reading accept the same set.
bool valid_zoom(std::uint16_t zoom) { return zoom == 100 || zoom == 125 || zoom == 150 || zoom == 175 || zoom == 200; }

/// A u16-length UTF-8 text of at most 8192 bytes.
Result<SecretString> read_text(ByteReader& in) { return SecretString(ORVA_TRY(in.text16(kMaxRecordText))); }

/// Appends a u16-length text; `Rejected` "field too long" over 8192 bytes, `Format` for text
/// that is not UTF-8.
template <typename Alloc>
Status put_record_text(std::vector<std::uint8_t, Alloc>& out, std::string_view text) {
    // Length is tested before encoding, so a text that breaks both rules reports "field too long".
    // The limit of 8192 also fits the u16 prefix, whose highest value is 65535, so the stored
    // length cannot wrap.
    if (text.size() > kMaxRecordText) return fail(CoreError::rejected("field too long"));
    if (!is_valid_utf8(text)) return fail(CoreError::format());
    put_bytes16(out, as_bytes(text));
    return {};
}

/// A record buffer that wipes itself, started with its magic.
SecretBytes start_record(std::string_view magic) {
    SecretBytes out;
    put_text(out, magic);
    return out;
}

/// Reads magic and count of a list record; the count must not pass `limit`.
Result<std::uint32_t> list_header(ByteReader& in, std::string_view magic, std::size_t limit) {
    ORVA_TRY(in.expect(magic));
    auto count = ORVA_TRY(in.u32());
    // A count equal to the limit passes. With a limit of 5000, 5001 fails here before a single
    // entry is read.
    if (count > limit) return fail(CoreError::format());
    return count;
}

/// Decodes a list record whose entries `read_entry` reads one at a time. The vector grows only as
/// entries actually arrive, so a large announced count allocates nothing up front.
template <typename Entry, typename ReadEntry>
Result<std::vector<Entry>> decode_list(ByteView bytes, std::string_view magic, std::size_t limit,
                                       ReadEntry read_entry) {
    ByteReader in(bytes);
    auto count = ORVA_TRY(list_header(in, magic, limit));
    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < count; ++i) entries.push_back(ORVA_TRY(read_entry(in)));
    // Left-over bytes make the record malformed, so an empty list is exactly 9 bytes: 5 of magic
    // and 4 of count.
    if (!in.at_end()) return fail(CoreError::format());
    return entries;
}

Result<LoginEntry> read_login(ByteReader& in) {
    LoginEntry e;
    e.host = ORVA_TRY(read_text(in));
    e.user = ORVA_TRY(read_text(in));
    e.password = ORVA_TRY(read_text(in));
    e.extra = ORVA_TRY(read_text(in));
    e.saved_at = ORVA_TRY(in.u64());
    // User and extra may be empty, but a login without a usable host or a password makes the whole
    // record malformed.
    if (!is_record_host_name(e.host.view()) || e.password.empty()) return fail(CoreError::format());
    return e;
}

Result<CookieEntry> read_cookie(ByteReader& in) {
    CookieEntry e;
    e.name = ORVA_TRY(read_text(in));
    e.value = ORVA_TRY(read_text(in));
    e.domain = ORVA_TRY(read_text(in));
    e.path = ORVA_TRY(read_text(in));
    auto expires = ORVA_TRY(in.u64());
    auto flags = ORVA_TRY(in.u8());
    e.same_site = ORVA_TRY(in.u8());
    if (e.name.empty() || flags > 3 || e.same_site > 3) return fail(CoreError::format());
    // The expiry travels as the raw 64 bits of a signed number. INT64_MIN, the mark of a session
    // cookie, is stored as 0x8000000000000000 and comes back unchanged through this cast.
    e.expires = static_cast<std::int64_t>(expires);
    // Bit 0 is secure and bit 1 is http-only, so 3 sets both. Values from 4 up were refused above,
    // which keeps an unknown bit from being dropped silently.
    e.secure = (flags & 1) != 0;
    e.http_only = (flags & 2) != 0;
    return e;
}

Result<BookmarkEntry> read_bookmark(ByteReader& in) {
    BookmarkEntry e;
    e.title = ORVA_TRY(read_text(in));
    e.url = ORVA_TRY(read_text(in));
    return e;
}

// The address is held to the text rules alone here; the http or https test belongs to
// history_add_visit.
Result<HistoryVisit> read_visit(ByteReader& in) {
    HistoryVisit e;
    e.url = ORVA_TRY(read_text(in));
    e.title = ORVA_TRY(read_text(in));
    e.visited_at = ORVA_TRY(in.u64());
    return e;
}

Result<NoteEntry> read_note(ByteReader& in) {
    NoteEntry e;
    e.title = ORVA_TRY(read_text(in));
    e.body = ORVA_TRY(read_text(in));
    e.stamp = ORVA_TRY(in.u64());
    return e;
}

Result<std::string> read_host(ByteReader& in) {
    auto host = ORVA_TRY(in.text16(kMaxRecordText));
    if (!is_record_host_name(host)) return fail(CoreError::format());
    return std::string(host);
}

}  // namespace

// Looks at the total length and at single characters, not at the shape of the labels: "a-b.org"
// passes, "A.org" fails for its capital and "a.org:80" for its colon. A name that passes is plain
// ASCII and therefore also valid UTF-8.
bool is_record_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// The magic stops one kind of list from being read as another: a cookie record fails here at its
// first five bytes.
Result<std::vector<LoginEntry>> decode_logins(ByteView bytes) {
    return decode_list<LoginEntry>(bytes, kLoginsMagic, kMaxLogins, read_login);
}

Result<std::vector<CookieEntry>> decode_cookies(ByteView bytes) {
    return decode_list<CookieEntry>(bytes, kCookiesMagic, kMaxCookies, read_cookie);
}

Result<std::vector<BookmarkEntry>> decode_bookmarks(ByteView bytes) {
    return decode_list<BookmarkEntry>(bytes, kBookmarksMagic, kMaxBookmarks, read_bookmark);
}

Result<std::vector<NoteEntry>> decode_notes(ByteView bytes) {
    return decode_list<NoteEntry>(bytes, kNotesMagic, kMaxNotes, read_note);
}

Result<SensitiveSites> decode_sensitive_sites(ByteView bytes) {
    return decode_list<std::string>(bytes, kSensitiveMagic, kMaxSensitiveSites, read_host);
}

Result<History> decode_history(ByteView bytes) {
    // The list without its final flag byte is an ordinary list record.
    if (bytes.empty()) return fail(CoreError::format());
    std::uint8_t on = bytes.back();
    // Cutting off the flag lets decode_list keep its test for left-over bytes. A history that is
    // off is 10 bytes long: 5 of magic, 4 of a zero count and the flag.
    auto visits = ORVA_TRY(decode_list<HistoryVisit>(bytes.first(bytes.size() - 1), kHistoryMagic, kMaxHistoryVisits,
                                                     read_visit));
    // Visits under a flag of 0 break the rule that a history turned off is empty, so the record is
    // refused, not quietly emptied.
    if (on > 1 || (on == 0 && !visits.empty())) return fail(CoreError::format());
    return History{std::move(visits), on == 1};
}

Result<SessionSettings> decode_session_settings(ByteView bytes) {
    // 5 bytes of magic, 2 of minutes and 1 of hours. The exact size test takes the place of a
    // check for left-over bytes.
    if (bytes.size() != 8) return fail(CoreError::format());
    ByteReader in(bytes);
    ORVA_TRY(in.expect(kSessionMagic));
    SessionSettings settings;
    settings.idle_minutes = ORVA_TRY(in.u16());
    settings.egg_hours = ORVA_TRY(in.u8());
    // Both ranges include their ends. The encoder repeats this test, so the bounds must change in
    // both places.
    if (settings.idle_minutes < 1 || settings.idle_minutes > 240 || settings.egg_hours < 1 || settings.egg_hours > 72)
        return fail(CoreError::format());
    return settings;
}

Result<DisplaySettings> decode_display_settings(ByteView bytes) {
    if (bytes.size() != 8) return fail(CoreError::format());
    ByteReader in(bytes);
    ORVA_TRY(in.expect(kDisplayMagic));
    DisplaySettings settings;
    settings.language = ORVA_TRY(in.u8());
    settings.zoom_percent = ORVA_TRY(in.u16());
    if (settings.language > 1 || !valid_zoom(settings.zoom_percent)) return fail(CoreError::format());
    return settings;
}

Result<SecretBytes> encode_logins(const std::vector<LoginEntry>& logins) {
    if (logins.size() > kMaxLogins) return fail(CoreError::rejected("too many logins"));
    auto out = start_record(kLoginsMagic);
    // The limit test above makes the narrowing to 32 bits lossless.
    put_u32(out, static_cast<std::uint32_t>(logins.size()));
    for (const auto& e : logins) {
        // These are the checks of read_login, made before storing because one bad login would make
        // the decoder refuse the entire list, good entries included.
        if (!is_record_host_name(e.host.view()) || e.password.empty()) return fail(CoreError::format());
        ORVA_TRY(put_record_text(out, e.host.view()));
        ORVA_TRY(put_record_text(out, e.user.view()));
        ORVA_TRY(put_record_text(out, e.password.view()));
        ORVA_TRY(put_record_text(out, e.extra.view()));
        put_u64(out, e.saved_at);
    }
    return out;
}

Result<SecretBytes> encode_cookies(const std::vector<CookieEntry>& cookies) {
    if (cookies.size() > kMaxCookies) return fail(CoreError::rejected("too many cookies"));
    auto out = start_record(kCookiesMagic);
    put_u32(out, static_cast<std::uint32_t>(cookies.size()));
    for (const auto& e : cookies) {
        ORVA_TRY(put_record_text(out, e.name.view()));
        ORVA_TRY(put_record_text(out, e.value.view()));
        ORVA_TRY(put_record_text(out, e.domain.view()));
        ORVA_TRY(put_record_text(out, e.path.view()));
        // The reader refuses a cookie without a name, so it must never be stored.
        if (e.same_site > 3 || e.name.empty()) return fail(CoreError::format());
        put_u64(out, static_cast<std::uint64_t>(e.expires));
        // The same bits that read_cookie takes apart: both flags give 3, http-only alone gives 2.
        put_u8(out, static_cast<std::uint8_t>((e.http_only ? 2 : 0) + (e.secure ? 1 : 0)));
        put_u8(out, e.same_site);
    }
    return out;
}

Result<SecretBytes> encode_bookmarks(const std::vector<BookmarkEntry>& bookmarks) {
    if (bookmarks.size() > kMaxBookmarks) return fail(CoreError::rejected("too many bookmarks"));
    auto out = start_record(kBookmarksMagic);
    put_u32(out, static_cast<std::uint32_t>(bookmarks.size()));
    for (const auto& e : bookmarks) {
        ORVA_TRY(put_record_text(out, e.title.view()));
        ORVA_TRY(put_record_text(out, e.url.view()));
    }
    return out;
}

Result<SecretBytes> encode_history(const History& history) {
    // Visits in a history that is off are an error of the caller and are not tidied up here;
    // set_history_on and history_add_visit keep the two in step.
    if (history.visits.size() > kMaxHistoryVisits || (!history.on && !history.visits.empty()))
        return fail(CoreError::format());
    auto out = start_record(kHistoryMagic);
    put_u32(out, static_cast<std::uint32_t>(history.visits.size()));
    for (const auto& e : history.visits) {
        ORVA_TRY(put_record_text(out, e.url.view()));
        ORVA_TRY(put_record_text(out, e.title.view()));
        put_u64(out, e.visited_at);
    }
    // This must stay the last byte, because decode_history finds the flag from the end of the
    // record.
    put_u8(out, history.on ? 1 : 0);
    return out;
}

Result<SecretBytes> encode_sensitive_sites(const SensitiveSites& hosts) {
    if (hosts.size() > kMaxSensitiveSites) return fail(CoreError::rejected("too many sensitive sites"));
    auto out = start_record(kSensitiveMagic);
    put_u32(out, static_cast<std::uint32_t>(hosts.size()));
    for (const auto& host : hosts) {
        if (!is_record_host_name(host)) return fail(CoreError::format());
        // After the host test this cannot fail: at most 253 ASCII bytes satisfy both the length
        // and the UTF-8 rule.
        ORVA_TRY(put_record_text(out, host));
    }
    return out;
}

Result<SecretBytes> encode_session_settings(const SessionSettings& settings) {
    if (settings.idle_minutes < 1 || settings.idle_minutes > 240 || settings.egg_hours < 1 || settings.egg_hours > 72)
        return fail(CoreError::format());
    auto out = start_record(kSessionMagic);
    // The u16 goes first here, while the display record starts with its single byte. The defaults
    // of 15 minutes and 24 hours give 00 0F 18 after the magic.
    put_u16(out, settings.idle_minutes);
    put_u8(out, settings.egg_hours);
    return out;
}

Result<SecretBytes> encode_display_settings(const DisplaySettings& settings) {
    if (settings.language > 1 || !valid_zoom(settings.zoom_percent)) return fail(CoreError::format());
    auto out = start_record(kDisplayMagic);
    put_u8(out, settings.language);
    put_u16(out, settings.zoom_percent);
    return out;
}

bool login_matches_host(const LoginEntry& login, std::string_view page_host) {
    auto host = login.host.view();
    if (page_host == host) return true;
    // The byte before the matching end must be a dot, or unrelated names would match. For the host
    // "a.org", "b.a.org" has a dot at 7 - 5 - 1 = 1 and matches; "ba.org" has "b" at 0 and does
    // not.
    return page_host.size() > host.size() && page_host.ends_with(host) &&
           page_host[page_host.size() - host.size() - 1] == '.';
}

void set_history_on(History& history, bool on) {
    history.on = on;
    if (!on) history.visits.clear();
}

bool history_add_visit(History& history, std::string_view url, std::string_view title, std::uint64_t now) {
    if (!history.on) return false;
    // The scheme is compared in lower case only. An address over 8192 bytes is dropped whole,
    // since a shortened one would lead elsewhere.
    if (!(url.starts_with("https://") || url.starts_with("http://")) || url.size() > kMaxRecordText) return false;
    // The record holds UTF-8 only; a visit it could not store is not recorded.
    if (!is_valid_utf8(url) || !is_valid_utf8(title)) return false;
    std::size_t cut = 0;
    // Steps over whole characters, so the cut never splits one; the UTF-8 test above is what makes
    // each decoded length reliable. A title of 301 two-byte characters keeps 600 bytes, and even
    // 300 four-byte ones make 1200, well under the record's text limit.
    for (std::size_t chars = 0; cut < title.size() && chars < kMaxHistoryTitleChars; ++chars) {
        cut += decode_utf8_char(title, cut).length;
    }
    auto kept_title = title.substr(0, cut);
    // Only the newest visit is compared: A, A leaves one entry, but A, B, A leaves three.
    if (!history.visits.empty() && history.visits.back().url.view() == url) {
        history.visits.back().title = SecretString(kept_title);
        history.visits.back().visited_at = now;
        return true;
    }
    history.visits.push_back({SecretString(url), SecretString(kept_title), now});
    // The oldest visits are at the front, so the surplus is removed there. Starting from a full
    // list of 5000, exactly one goes.
    if (history.visits.size() > kMaxHistoryVisits) {
        history.visits.erase(history.visits.begin(),
                             history.visits.begin() +
                                 static_cast<std::ptrdiff_t>(history.visits.size() - kMaxHistoryVisits));
    }
    return true;
}

// The pointers lead into `history`, so they hold only until its visits are changed or destroyed.
std::vector<const HistoryVisit*> history_recent_unique(const History& history, std::size_t n) {
    std::vector<const HistoryVisit*> out;
    std::unordered_set<std::string_view> seen;
    for (auto it = history.visits.rbegin(); it != history.visits.rend() && out.size() < n; ++it) {
        // Walking from the newest end, the first sighting of an address wins: A, B, A gives the
        // later A, then B. The set holds views of the stored addresses and copies none of them.
        if (seen.insert(it->url.view()).second) out.push_back(&*it);
    }
    return out;
}

}  // namespace orva::core
