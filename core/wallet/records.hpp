// The records of the Wallet's browser items (sign-ins, cookies, bookmarks, history, notes,
// sensitive sites, session and display settings), their codecs, and the few operations on the
// decoded lists that several callers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"

namespace orva::core {

inline constexpr std::size_t kMaxRecordText = 8192;
inline constexpr std::size_t kMaxLogins = 5000;
inline constexpr std::size_t kMaxCookies = 10000;
inline constexpr std::size_t kMaxBookmarks = 10000;
inline constexpr std::size_t kMaxHistoryVisits = 5000;
inline constexpr std::size_t kMaxNotes = 1000;
inline constexpr std::size_t kMaxSensitiveSites = 1000;
inline constexpr std::size_t kMaxHistoryTitleChars = 300;
/// The `expires` of a session cookie.
inline constexpr std::int64_t kSessionCookie = INT64_MIN;

struct LoginEntry {
    SecretString host;
    SecretString user;
    SecretString password;
    SecretString extra;
    std::uint64_t saved_at = 0;
};

struct CookieEntry {
    SecretString name;
    SecretString value;
    SecretString domain;
    SecretString path;
    std::int64_t expires = kSessionCookie;
    bool secure = false;
    bool http_only = false;
    /// 0 not given, 1 Lax, 2 Strict, 3 None.
    std::uint8_t same_site = 0;
};

struct BookmarkEntry {
    SecretString title;
    SecretString url;
};

struct HistoryVisit {
    SecretString url;
    SecretString title;
    std::uint64_t visited_at = 0;
};

/// Visits oldest first; empty whenever `on` is false.
struct History {
    std::vector<HistoryVisit> visits;
    bool on = false;
};

struct NoteEntry {
    SecretString title;
    SecretString body;
    std::uint64_t stamp = 0;
};

/// The sensitive sites: host names in stored order, plain texts (not wiped).
using SensitiveSites = std::vector<std::string>;

struct SessionSettings {
    std::uint16_t idle_minutes = 15;
    std::uint8_t egg_hours = 24;
};

struct DisplaySettings {
    /// 0 "en", 1 "es".
    std::uint8_t language = 0;
    std::uint16_t zoom_percent = 100;
};

/// 1 to 253 bytes, each of "a"-"z", "0"-"9", "-" and ".".
bool is_record_host_name(std::string_view host);

Result<std::vector<LoginEntry>> decode_logins(ByteView bytes);
Result<std::vector<CookieEntry>> decode_cookies(ByteView bytes);
Result<std::vector<BookmarkEntry>> decode_bookmarks(ByteView bytes);
Result<History> decode_history(ByteView bytes);
Result<std::vector<NoteEntry>> decode_notes(ByteView bytes);
Result<SensitiveSites> decode_sensitive_sites(ByteView bytes);
Result<SessionSettings> decode_session_settings(ByteView bytes);
Result<DisplaySettings> decode_display_settings(ByteView bytes);

/// Each encoder refuses what its decoder would refuse: `Rejected` "too many ..." over the
/// count limit, "field too long" for a text over 8192 bytes, `Format` for anything else.
Result<SecretBytes> encode_logins(const std::vector<LoginEntry>& logins);
Result<SecretBytes> encode_cookies(const std::vector<CookieEntry>& cookies);
Result<SecretBytes> encode_bookmarks(const std::vector<BookmarkEntry>& bookmarks);
Result<SecretBytes> encode_history(const History& history);
Result<SecretBytes> encode_sensitive_sites(const SensitiveSites& hosts);
Result<SecretBytes> encode_session_settings(const SessionSettings& settings);
Result<SecretBytes> encode_display_settings(const DisplaySettings& settings);

/// True when `page_host` is the login's host or a subdomain of it (byte-wise, no case folding).
bool login_matches_host(const LoginEntry& login, std::string_view page_host);

/// Stores the flag; turning history off empties (and wipes) the list.
void set_history_on(History& history, bool on);

/// Records one visit of an http or https address; says whether anything was recorded. A repeat
/// of the newest visit's address only refreshes its title and time.
bool history_add_visit(History& history, std::string_view url, std::string_view title, std::uint64_t now);

/// The newest visits first, each address once, at most `n`.
std::vector<const HistoryVisit*> history_recent_unique(const History& history, std::size_t n);

}  // namespace orva::core
