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

bool valid_zoom(std::uint16_t zoom) {
    return zoom == 100 || zoom == 125 || zoom == 150 || zoom == 175 || zoom == 200;
}

/// Reads the fields and texts of a record, refusing anything that runs past its end.
class Reader {
public:
    explicit Reader(ByteView bytes) : cursor_(bytes) {}

    std::size_t left() const { return cursor_.remaining(); }
    bool at_end() const { return cursor_.at_end(); }

    bool skip_magic(std::string_view magic) {
        auto bytes = cursor_.view(magic.size());
        return bytes && as_text(*bytes) == magic;
    }
    bool u8(std::uint8_t& v) { return take(cursor_.u8(), v); }
    bool u16(std::uint16_t& v) { return take(cursor_.u16(), v); }
    bool u32(std::uint32_t& v) { return take(cursor_.u32(), v); }
    bool u64(std::uint64_t& v) { return take(cursor_.u64(), v); }
    /// A u16-length UTF-8 text of at most 8192 bytes.
    std::optional<std::string_view> text() {
        std::uint16_t length = 0;
        if (!u16(length) || length > kMaxRecordText) return std::nullopt;
        auto bytes = cursor_.view(length);
        if (!bytes || !is_valid_utf8(as_text(*bytes))) return std::nullopt;
        return as_text(*bytes);
    }
    bool text(SecretString& out) {
        auto view = text();
        if (!view) return false;
        out = SecretString(*view);
        return true;
    }

private:
    template <typename T>
    static bool take(const Result<T>& read, T& out) {
        if (!read) return false;
        out = *read;
        return true;
    }
    ByteReader cursor_;
};

/// Builds a record in memory that wipes itself.
class Writer {
public:
    explicit Writer(std::string_view magic) { out_.insert(out_.end(), magic.begin(), magic.end()); }

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { put_u16(out_, v); }
    void u32(std::uint32_t v) { put_u32(out_, v); }
    void u64(std::uint64_t v) { put_u64(out_, v); }
    /// `Rejected` "field too long" over 8192 bytes, `Format` for text that is not UTF-8.
    Status text(std::string_view text) {
        if (text.size() > kMaxRecordText) return fail(CoreError::rejected("field too long"));
        if (!is_valid_utf8(text)) return fail(CoreError::format());
        u16(static_cast<std::uint16_t>(text.size()));
        out_.insert(out_.end(), text.begin(), text.end());
        return {};
    }
    SecretBytes take() { return std::move(out_); }

private:
    SecretBytes out_;
};

/// Reads magic and count of a list record; the count must not pass `limit`.
std::optional<std::uint32_t> list_header(Reader& reader, std::string_view magic, std::size_t limit) {
    std::uint32_t count = 0;
    if (!reader.skip_magic(magic) || !reader.u32(count) || count > limit) return std::nullopt;
    return count;
}

/// Decodes a list record whose entries `read_entry` reads one at a time. The vector grows only as
/// entries actually arrive, so a large announced count allocates nothing up front.
template <typename Entry, typename ReadEntry>
Result<std::vector<Entry>> decode_list(ByteView bytes, std::string_view magic, std::size_t limit, ReadEntry read_entry) {
    Reader reader(bytes);
    auto count = list_header(reader, magic, limit);
    if (!count) return fail(CoreError::format());
    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < *count; ++i) {
        Entry entry;
        if (!read_entry(reader, entry)) return fail(CoreError::format());
        entries.push_back(std::move(entry));
    }
    if (!reader.at_end()) return fail(CoreError::format());
    return entries;
}

bool read_login(Reader& r, LoginEntry& e) {
    return r.text(e.host) && r.text(e.user) && r.text(e.password) && r.text(e.extra) && r.u64(e.saved_at) &&
           is_record_host_name(e.host.view()) && !e.password.empty();
}

bool read_cookie(Reader& r, CookieEntry& e) {
    std::uint64_t expires = 0;
    std::uint8_t flags = 0;
    if (!(r.text(e.name) && r.text(e.value) && r.text(e.domain) && r.text(e.path))) return false;
    if (r.left() < 10 || !r.u64(expires) || !r.u8(flags) || !r.u8(e.same_site)) return false;
    if (e.name.empty() || flags > 3 || e.same_site > 3) return false;
    e.expires = static_cast<std::int64_t>(expires);
    e.secure = (flags & 1) != 0;
    e.http_only = (flags & 2) != 0;
    return true;
}

bool read_bookmark(Reader& r, BookmarkEntry& e) { return r.text(e.title) && r.text(e.url); }

bool read_visit(Reader& r, HistoryVisit& e) { return r.text(e.url) && r.text(e.title) && r.u64(e.visited_at); }

bool read_note(Reader& r, NoteEntry& e) { return r.text(e.title) && r.text(e.body) && r.u64(e.stamp); }

bool read_host(Reader& r, std::string& host) {
    auto text = r.text();
    if (!text || !is_record_host_name(*text)) return false;
    host.assign(*text);
    return true;
}

}  // namespace

bool is_record_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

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
    auto visits = ORVA_TRY(decode_list<HistoryVisit>(bytes.first(bytes.size() - 1), kHistoryMagic, kMaxHistoryVisits,
                                                     read_visit));
    if (on > 1 || (on == 0 && !visits.empty())) return fail(CoreError::format());
    return History{std::move(visits), on == 1};
}

Result<SessionSettings> decode_session_settings(ByteView bytes) {
    Reader reader(bytes);
    SessionSettings settings;
    if (bytes.size() != 8 || !reader.skip_magic(kSessionMagic) || !reader.u16(settings.idle_minutes) ||
        !reader.u8(settings.egg_hours)) {
        return fail(CoreError::format());
    }
    if (settings.idle_minutes < 1 || settings.idle_minutes > 240 || settings.egg_hours < 1 || settings.egg_hours > 72)
        return fail(CoreError::format());
    return settings;
}

Result<DisplaySettings> decode_display_settings(ByteView bytes) {
    Reader reader(bytes);
    DisplaySettings settings;
    if (bytes.size() != 8 || !reader.skip_magic(kDisplayMagic) || !reader.u8(settings.language) ||
        !reader.u16(settings.zoom_percent)) {
        return fail(CoreError::format());
    }
    if (settings.language > 1 || !valid_zoom(settings.zoom_percent)) return fail(CoreError::format());
    return settings;
}

Result<SecretBytes> encode_logins(const std::vector<LoginEntry>& logins) {
    if (logins.size() > kMaxLogins) return fail(CoreError::rejected("too many logins"));
    Writer w(kLoginsMagic);
    w.u32(static_cast<std::uint32_t>(logins.size()));
    for (const auto& e : logins) {
        if (!is_record_host_name(e.host.view()) || e.password.empty()) return fail(CoreError::format());
        ORVA_TRY(w.text(e.host.view()));
        ORVA_TRY(w.text(e.user.view()));
        ORVA_TRY(w.text(e.password.view()));
        ORVA_TRY(w.text(e.extra.view()));
        w.u64(e.saved_at);
    }
    return w.take();
}

Result<SecretBytes> encode_cookies(const std::vector<CookieEntry>& cookies) {
    if (cookies.size() > kMaxCookies) return fail(CoreError::rejected("too many cookies"));
    Writer w(kCookiesMagic);
    w.u32(static_cast<std::uint32_t>(cookies.size()));
    for (const auto& e : cookies) {
        ORVA_TRY(w.text(e.name.view()));
        ORVA_TRY(w.text(e.value.view()));
        ORVA_TRY(w.text(e.domain.view()));
        ORVA_TRY(w.text(e.path.view()));
        // The reader refuses a cookie without a name, so it must never be stored.
        if (e.same_site > 3 || e.name.empty()) return fail(CoreError::format());
        w.u64(static_cast<std::uint64_t>(e.expires));
        w.u8(static_cast<std::uint8_t>((e.http_only ? 2 : 0) + (e.secure ? 1 : 0)));
        w.u8(e.same_site);
    }
    return w.take();
}

Result<SecretBytes> encode_bookmarks(const std::vector<BookmarkEntry>& bookmarks) {
    if (bookmarks.size() > kMaxBookmarks) return fail(CoreError::rejected("too many bookmarks"));
    Writer w(kBookmarksMagic);
    w.u32(static_cast<std::uint32_t>(bookmarks.size()));
    for (const auto& e : bookmarks) {
        ORVA_TRY(w.text(e.title.view()));
        ORVA_TRY(w.text(e.url.view()));
    }
    return w.take();
}

Result<SecretBytes> encode_history(const History& history) {
    if (history.visits.size() > kMaxHistoryVisits || (!history.on && !history.visits.empty()))
        return fail(CoreError::format());
    Writer w(kHistoryMagic);
    w.u32(static_cast<std::uint32_t>(history.visits.size()));
    for (const auto& e : history.visits) {
        ORVA_TRY(w.text(e.url.view()));
        ORVA_TRY(w.text(e.title.view()));
        w.u64(e.visited_at);
    }
    w.u8(history.on ? 1 : 0);
    return w.take();
}

Result<SecretBytes> encode_sensitive_sites(const SensitiveSites& hosts) {
    if (hosts.size() > kMaxSensitiveSites) return fail(CoreError::rejected("too many sensitive sites"));
    Writer w(kSensitiveMagic);
    w.u32(static_cast<std::uint32_t>(hosts.size()));
    for (const auto& host : hosts) {
        if (!is_record_host_name(host)) return fail(CoreError::format());
        ORVA_TRY(w.text(host));
    }
    return w.take();
}

Result<SecretBytes> encode_session_settings(const SessionSettings& settings) {
    if (settings.idle_minutes < 1 || settings.idle_minutes > 240 || settings.egg_hours < 1 || settings.egg_hours > 72)
        return fail(CoreError::format());
    Writer w(kSessionMagic);
    w.u16(settings.idle_minutes);
    w.u8(settings.egg_hours);
    return w.take();
}

Result<SecretBytes> encode_display_settings(const DisplaySettings& settings) {
    if (settings.language > 1 || !valid_zoom(settings.zoom_percent)) return fail(CoreError::format());
    Writer w(kDisplayMagic);
    w.u8(settings.language);
    w.u16(settings.zoom_percent);
    return w.take();
}

bool login_matches_host(const LoginEntry& login, std::string_view page_host) {
    auto host = login.host.view();
    if (page_host == host) return true;
    return page_host.size() > host.size() && page_host.ends_with(host) &&
           page_host[page_host.size() - host.size() - 1] == '.';
}

void set_history_on(History& history, bool on) {
    history.on = on;
    if (!on) history.visits.clear();
}

bool history_add_visit(History& history, std::string_view url, std::string_view title, std::uint64_t now) {
    if (!history.on) return false;
    if (!(url.starts_with("https://") || url.starts_with("http://")) || url.size() > kMaxRecordText) return false;
    // The record holds UTF-8 only; a visit it could not store is not recorded.
    if (!is_valid_utf8(url) || !is_valid_utf8(title)) return false;
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < title.size() && chars < kMaxHistoryTitleChars; ++chars) {
        cut += decode_utf8_char(title, cut).length;
    }
    auto kept_title = title.substr(0, cut);
    if (!history.visits.empty() && history.visits.back().url.view() == url) {
        history.visits.back().title = SecretString(kept_title);
        history.visits.back().visited_at = now;
        return true;
    }
    history.visits.push_back({SecretString(url), SecretString(kept_title), now});
    if (history.visits.size() > kMaxHistoryVisits) {
        history.visits.erase(history.visits.begin(),
                             history.visits.begin() + static_cast<std::ptrdiff_t>(history.visits.size() - kMaxHistoryVisits));
    }
    return true;
}

std::vector<const HistoryVisit*> history_recent_unique(const History& history, std::size_t n) {
    std::vector<const HistoryVisit*> out;
    std::unordered_set<std::string_view> seen;
    for (auto it = history.visits.rbegin(); it != history.visits.rend() && out.size() < n; ++it) {
        if (seen.insert(it->url.view()).second) out.push_back(&*it);
    }
    return out;
}

}  // namespace orva::core
