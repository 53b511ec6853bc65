/*
 * Checks the byte formats of the wallet's records and the rules around them. Small builders put
 * together input bytes by hand, so the decoders are tested against a layout written out here and
 * not merely against their own encoders. Separate tests then send entries through encoder and
 * decoder, and check that encoders refuse bad entries before bytes exist. The last tests cover the
 * helpers that work on decoded data: matching a login to a page's host, and keeping the list of
 * visits short, ordered and in line with its on switch.
 */
#include "wallet/records.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

using namespace orva::core;

namespace {

// Joins the parts straight after the magic, with no separators or total length, so the caller
// supplies counts and length prefixes. Because parts may themselves be results of this function,
// an entry body can be built first and nested in a whole record.
Bytes record(std::string_view magic, std::initializer_list<Bytes> parts) {
    Bytes out = to_bytes(magic);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes u16(std::uint16_t v) {
    Bytes b;
    put_u16(b, v);
    return b;
}
Bytes u32(std::uint32_t v) {
    Bytes b;
    put_u32(b, v);
    return b;
}
Bytes u64(std::uint64_t v) {
    Bytes b;
    put_u64(b, v);
    return b;
}
// A text field is a two-byte length followed by that many bytes. The length counts bytes, not
// characters, and the cast would wrap above 65535; the longest text built here is 8193 bytes.
Bytes text(std::string_view t) {
    Bytes b = u16(static_cast<std::uint16_t>(t.size()));
    auto v = as_bytes(t);
    b.insert(b.end(), v.begin(), v.end());
    return b;
}
Bytes byte(std::uint8_t v) { return Bytes{v}; }

// Gives an entry the encoder accepts when host and password are valid, so a test can spoil one
// field and know which one caused the refusal. The 7 is the saved_at time.
LoginEntry login(std::string_view host, std::string_view password = "pw") {
    return {SecretString(host), SecretString("user"), SecretString(password), SecretString(""), 7};
}

// Leaves the flags, same_site and expires at the defaults of CookieEntry; the round trip below
// relies on that for its session cookie.
CookieEntry cookie(std::string_view name, std::string_view value = "v") {
    CookieEntry c;
    c.name = SecretString(name);
    c.value = SecretString(value);
    c.domain = SecretString(".example.com");
    c.path = SecretString("/");
    return c;
}

}  // namespace

// Every decoder over hand-built bytes: what is accepted and what is malformed.
TEST(Records, DecodersAcceptAndRefuse) {
    using Decode = std::function<bool(ByteView)>;
    // The decoders return different types, so each is wrapped to give a plain yes or no and one
    // table can hold them all. The kind of error is dropped here and checked in
    // DecodeErrorsAreFormat.
    Decode logins = [](ByteView b) { return decode_logins(b).has_value(); };
    Decode cookies = [](ByteView b) { return decode_cookies(b).has_value(); };
    Decode bookmarks = [](ByteView b) { return decode_bookmarks(b).has_value(); };
    Decode history = [](ByteView b) { return decode_history(b).has_value(); };
    Decode notes = [](ByteView b) { return decode_notes(b).has_value(); };
    Decode sensitive = [](ByteView b) { return decode_sensitive_sites(b).has_value(); };
    Decode session = [](ByteView b) { return decode_session_settings(b).has_value(); };
    Decode display = [](ByteView b) { return decode_display_settings(b).has_value(); };
    // One login without magic or count: four text fields, then the eight-byte time. Cases put the
    // count in front themselves, which lets a count disagree with the entries that follow.
    auto good_login = [](std::string_view host, std::string_view pw) {
        return Bytes(record("", {text(host), text("u"), text(pw), text(""), u64(1)}));
    };
    // After four texts a cookie ends in ten fixed bytes: eight for the expiry, one for the flags
    // and one for same_site. The case with 9 fixed bytes leaves out the last of them.
    auto good_cookie = [](std::string_view name, std::uint8_t flags, std::uint8_t same_site) {
        return record("", {text(name), text("v"), text("d"), text("/"), u64(5), byte(flags), byte(same_site)});
    };
    // The two lengths on either side of the field limit. The two-byte prefix could express both,
    // so the refusal of 8193 is a rule of the decoder and not a limit of the layout.
    std::string long_text(8192, 'x');
    std::string too_long_text(8193, 'x');
    // The label is printed when a case fails, as the bytes alone would not tell which rule was
    // being tested.
    struct Case {
        const char* what;
        Decode decode;
        Bytes bytes;
        bool ok;
    };
    // Limits are tested in pairs where possible, the last good value beside the first bad one:
    // host 253 and 254 bytes, cookie flags 3 and 4, idle 240 and 241. Sensitive sites and session
    // settings share the magic ORSS1, so only the body tells them apart: the three bytes of
    // session settings are too few for the four-byte count of a site list.
    const Case cases[] = {
        {"empty logins", logins, record("ORLG1", {u32(0)}), true},
        {"logins trailing byte", logins, record("ORLG1", {u32(0), byte(0)}), false},
        {"logins wrong magic", logins, record("ORLG2", {u32(0)}), false},
        {"logins no count", logins, record("ORLG1", {u16(0)}), false},
        {"logins over limit", logins, record("ORLG1", {u32(5001)}), false},
        {"one login", logins, record("ORLG1", {u32(1), good_login("a.example", "pw")}), true},
        {"login capital host", logins, record("ORLG1", {u32(1), good_login("A.example", "pw")}), false},
        {"login 253-byte host", logins, record("ORLG1", {u32(1), good_login(std::string(253, 'a'), "pw")}), true},
        {"login 254-byte host", logins, record("ORLG1", {u32(1), good_login(std::string(254, 'a'), "pw")}), false},
        {"login empty host", logins, record("ORLG1", {u32(1), good_login("", "pw")}), false},
        {"login empty password", logins, record("ORLG1", {u32(1), good_login("a.example", "")}), false},
        {"login count says two", logins, record("ORLG1", {u32(2), good_login("a.example", "pw")}), false},
        {"login cut short", logins, record("ORLG1", {u32(1), text("a.example"), text("u")}), false},
        {"login bad utf-8", logins,
         record("ORLG1", {u32(1), text("a.example"), text("\xC3"), text("pw"), text(""), u64(1)}), false},
        {"cookie flags 3", cookies, record("ORCK1", {u32(1), good_cookie("n", 3, 3)}), true},
        {"cookie flags 4", cookies, record("ORCK1", {u32(1), good_cookie("n", 4, 0)}), false},
        {"cookie same_site 4", cookies, record("ORCK1", {u32(1), good_cookie("n", 0, 4)}), false},
        {"cookie empty name", cookies, record("ORCK1", {u32(1), good_cookie("", 0, 0)}), false},
        {"cookie 8192-byte value", cookies,
         record("ORCK1", {u32(1), text("n"), text(long_text), text("d"), text("/"), u64(1), byte(0), byte(0)}), true},
        {"cookie 8193-byte value", cookies,
         record("ORCK1", {u32(1), text("n"), text(too_long_text), text("d"), text("/"), u64(1), byte(0), byte(0)}),
         false},
        {"cookie 9 fixed bytes", cookies,
         record("ORCK1", {u32(1), text("n"), text("v"), text("d"), text("/"), u64(1), byte(0)}), false},
        {"cookies over limit", cookies, record("ORCK1", {u32(10001)}), false},
        {"bookmark", bookmarks, record("ORBM1", {u32(1), text("Title"), text("https://a.example/")}), true},
        {"bookmark trailing", bookmarks, record("ORBM1", {u32(1), text("T"), text("u"), byte(1)}), false},
        {"bookmarks over limit", bookmarks, record("ORBM1", {u32(10001)}), false},
        {"history off", history, record("ORHS1", {u32(0), byte(0)}), true},
        {"history on empty", history, record("ORHS1", {u32(0), byte(1)}), true},
        {"history visit while off", history, record("ORHS1", {u32(1), text("https://a/"), text("A"), u64(1), byte(0)}),
         false},
        {"history visit", history, record("ORHS1", {u32(1), text("https://a/"), text("A"), u64(1), byte(1)}), true},
        {"history no on byte", history, record("ORHS1", {u32(0)}), false},
        {"history on byte 2", history, record("ORHS1", {u32(0), byte(2)}), false},
        {"history byte after on", history, record("ORHS1", {u32(0), byte(1), byte(1)}), false},
        {"history over limit", history, record("ORHS1", {u32(5001), byte(1)}), false},
        {"note", notes, record("ORNT1", {u32(1), text("t"), text("body"), u64(9)}), true},
        {"notes over limit", notes, record("ORNT1", {u32(1001)}), false},
        {"sensitive host", sensitive, record("ORSS1", {u32(1), text("bank.example")}), true},
        {"sensitive capital", sensitive, record("ORSS1", {u32(1), text("Bank.example")}), false},
        {"sensitive over limit", sensitive, record("ORSS1", {u32(1001)}), false},
        {"session settings as sensitive list", sensitive, record("ORSS1", {u16(15), byte(24)}), false},
        {"session", session, record("ORSS1", {u16(15), byte(24)}), true},
        {"session idle 240 egg 72", session, record("ORSS1", {u16(240), byte(72)}), true},
        {"session idle 0", session, record("ORSS1", {u16(0), byte(24)}), false},
        {"session idle 241", session, record("ORSS1", {u16(241), byte(24)}), false},
        {"session egg 0", session, record("ORSS1", {u16(15), byte(0)}), false},
        {"session egg 73", session, record("ORSS1", {u16(15), byte(73)}), false},
        {"session 9 bytes", session, record("ORSS1", {u16(15), byte(24), byte(0)}), false},
        {"session wrong magic", session, record("ORDS1", {u16(15), byte(24)}), false},
        {"display", display, record("ORDS1", {byte(1), u16(175)}), true},
        {"display zoom 110", display, record("ORDS1", {byte(0), u16(110)}), false},
        {"display language 2", display, record("ORDS1", {byte(2), u16(100)}), false},
        {"display 7 bytes", display, record("ORDS1", {byte(0), byte(100)}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.decode(c.bytes), c.ok) << c.what;
}

TEST(Records, DecodeErrorsAreFormat) {
    // Four bytes cannot hold the five-byte magic, so this checks that the length is respected
    // before the magic is compared.
    EXPECT_EQ(decode_logins(to_bytes("ORLG")).error(), CoreError::format());
    EXPECT_EQ(decode_history(to_bytes("")).error(), CoreError::format());
    EXPECT_EQ(decode_display_settings(to_bytes("ORDS1\x02\x00\x64")).error(), CoreError::format());
}

TEST(Records, RoundTripsKeepEveryField) {
    // The second login differs from the first in each field read back below, so a decoder that
    // mixed up the two entries would be caught.
    std::vector<LoginEntry> logins{login("a.example"), login("b.example", "secret")};
    logins[1].extra = SecretString("phone's own");
    logins[1].saved_at = 1'800'000'000;
    auto bytes = encode_logins(logins).value();
    // Magic and count take 5 + 4 = 9 bytes. The first login takes 11 + 6 + 4 + 2 + 8 = 31 and the
    // second 11 + 6 + 8 + 13 + 8 = 46, which makes 86. A change to the layout shows up here even
    // if encoder and decoder change together.
    EXPECT_EQ(bytes.size(), 86u);
    auto back = decode_logins(bytes).value();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].host.view(), "b.example");
    EXPECT_EQ(back[1].password.view(), "secret");
    EXPECT_EQ(back[1].extra.view(), "phone's own");
    EXPECT_EQ(back[1].saved_at, 1'800'000'000u);

    std::vector<CookieEntry> cookies{cookie("sid"), cookie("pref")};
    // Both flags share one byte, so they are set together to show that neither overwrites the
    // other.
    cookies[0].secure = true;
    cookies[0].http_only = true;
    cookies[0].same_site = 2;
    // A negative expiry must come back with its sign after passing through the eight-byte field.
    cookies[1].expires = -5;
    auto cookie_bytes = encode_cookies(cookies).value();
    auto cookies_back = decode_cookies(cookie_bytes).value();
    ASSERT_EQ(cookies_back.size(), 2u);
    EXPECT_TRUE(cookies_back[0].secure && cookies_back[0].http_only);
    EXPECT_EQ(cookies_back[0].same_site, 2);
    // The first cookie never had its expiry set, so this also fixes the default: a new CookieEntry
    // is a session cookie.
    EXPECT_EQ(cookies_back[0].expires, kSessionCookie);
    EXPECT_EQ(cookies_back[1].expires, -5);
    EXPECT_EQ(cookies_back[1].domain.view(), ".example.com");

    // The title has letters outside ASCII, so its length in bytes is larger than its number of
    // characters and a prefix counting characters would cut it.
    std::vector<BookmarkEntry> bookmarks{{SecretString("Ñandú"), SecretString("https://x.example/")}};
    EXPECT_EQ(decode_bookmarks(encode_bookmarks(bookmarks).value()).value()[0].title.view(), "Ñandú");

    History history;
    history.on = true;
    history.visits.push_back({SecretString("https://a/"), SecretString("A"), 3});
    auto history_back = decode_history(encode_history(history).value()).value();
    EXPECT_TRUE(history_back.on);
    ASSERT_EQ(history_back.visits.size(), 1u);
    EXPECT_EQ(history_back.visits[0].visited_at, 3u);
    // A default History is off and has no visits. It still encodes to a full record, with a zero
    // count and a zero on byte after it.
    auto off = encode_history(History{}).value();
    EXPECT_EQ(Bytes(off.begin(), off.end()), record("ORHS1", {u32(0), byte(0)}));

    std::vector<std::string> hosts{"bank.example", "mail.example"};
    EXPECT_EQ(decode_sensitive_sites(encode_sensitive_sites(hosts).value()).value(), hosts);

    // Compared with hand-built bytes as well as decoded, because a round trip alone would also
    // pass if both sides swapped the order of the fields.
    auto session = encode_session_settings({15, 24}).value();
    EXPECT_EQ(Bytes(session.begin(), session.end()), record("ORSS1", {u16(15), byte(24)}));
    auto display = encode_display_settings({1, 150}).value();
    EXPECT_EQ(Bytes(display.begin(), display.end()), record("ORDS1", {byte(1), u16(150)}));
    EXPECT_EQ(decode_display_settings(display)->zoom_percent, 150);
}

TEST(Records, EncodersRefuseWhatDecodersRefuse) {
    // The 5001 copies are valid on their own, so only their number can be the reason for the
    // refusal.
    EXPECT_EQ(encode_logins(std::vector<LoginEntry>(5001, login("a"))).error(), CoreError::rejected("too many logins"));
    EXPECT_EQ(encode_logins({login("A.example")}).error(), CoreError::format());
    // A host beyond 253 bytes is a format error, whereas other over-long fields below give "field
    // too long"; callers can tell the two apart.
    EXPECT_EQ(encode_logins({login(std::string(254, 'a'))}).error(), CoreError::format());
    EXPECT_EQ(encode_logins({login("a.example", "")}).error(), CoreError::format());
    auto long_user = login("a.example");
    long_user.user = SecretString(std::string(8193, 'u'));
    EXPECT_EQ(encode_logins({long_user}).error(), CoreError::rejected("field too long"));
    auto bad_utf8 = login("a.example");
    // The byte 0xFF never occurs in UTF-8, so this is refused at any position in a text.
    bad_utf8.user = SecretString("\xFF");
    EXPECT_EQ(encode_logins({bad_utf8}).error(), CoreError::format());

    EXPECT_EQ(encode_cookies(std::vector<CookieEntry>(10001, cookie("n"))).error(),
              CoreError::rejected("too many cookies"));
    // Exactly 8192 bytes still encode, matching the largest value the decoder takes.
    EXPECT_TRUE(encode_cookies({cookie("n", std::string(8192, 'v'))}));
    EXPECT_EQ(encode_cookies({cookie("n", std::string(8193, 'v'))}).error(), CoreError::rejected("field too long"));
    auto bad_same_site = cookie("n");
    bad_same_site.same_site = 4;
    EXPECT_EQ(encode_cookies({bad_same_site}).error(), CoreError::format());
    EXPECT_EQ(encode_cookies({cookie("")}).error(), CoreError::format());

    EXPECT_EQ(encode_bookmarks(std::vector<BookmarkEntry>(10001)).error(), CoreError::rejected("too many bookmarks"));
    // History is on and over its limit by one visit. Unlike the other lists it reports a format
    // error here and not a "too many" message.
    History long_history;
    long_history.on = true;
    long_history.visits.resize(5001);
    EXPECT_EQ(encode_history(long_history).error(), CoreError::format());
    // Visits may exist only while history is on. The decoder refuses the same combination, so such
    // a record can be neither written nor read.
    History off_with_visits;
    off_with_visits.visits.resize(1);
    EXPECT_EQ(encode_history(off_with_visits).error(), CoreError::format());
    EXPECT_EQ(encode_sensitive_sites(std::vector<std::string>(1001, "a")).error(),
              CoreError::rejected("too many sensitive sites"));
    EXPECT_EQ(encode_sensitive_sites({"Bank.example"}).error(), CoreError::format());
    EXPECT_EQ(encode_session_settings({0, 24}).error(), CoreError::format());
    EXPECT_EQ(encode_session_settings({15, 73}).error(), CoreError::format());
    EXPECT_EQ(encode_display_settings({0, 110}).error(), CoreError::format());
    EXPECT_EQ(encode_display_settings({2, 100}).error(), CoreError::format());
}

// A page matches when its host equals the login's host or ends in a dot followed by it. The dot
// matters: "badexample.com" ends in "example.com" too, but has a "d" where the dot must be. Case
// is not folded, so "EXAMPLE.com" does not match.
TEST(Records, LoginMatchesHostAndItsSubdomains) {
    auto entry = login("example.com");
    struct Case {
        const char* page;
        bool match;
    } cases[] = {{"example.com", true},     {"www.example.com", true}, {"a.b.example.com", true},
                 {"badexample.com", false}, {"xample.com", false},     {"example.com.evil", false},
                 {"EXAMPLE.com", false},    {".example.com", true}};
    for (const auto& c : cases) EXPECT_EQ(login_matches_host(entry, c.page), c.match) << c.page;
}

// Follows one History through refusals, merging of repeated visits, shortening of titles and
// switching off. The steps build on each other, so the sizes expected later depend on the visits
// added earlier.
TEST(Records, HistoryAddVisit) {
    History history;
    EXPECT_FALSE(history_add_visit(history, "https://a/", "A", 1));  // off
    set_history_on(history, true);
    EXPECT_FALSE(history_add_visit(history, "ftp://a/", "A", 1));
    EXPECT_FALSE(history_add_visit(history, "https:/", "A", 1));
    // The prefix has 8 bytes, so the address is 8 + 8185 = 8193 bytes, one over the field limit.
    // Taking it would leave a history that encode_history could not write.
    EXPECT_FALSE(history_add_visit(history, "https://" + std::string(8185, 'a'), "A", 1));
    EXPECT_TRUE(history.visits.empty());
    // The prefix alone is enough; nothing has to follow it.
    EXPECT_TRUE(history_add_visit(history, "http://", "", 1));
    EXPECT_TRUE(history_add_visit(history, "https://" + std::string(8184, 'a'), "", 1));
    history.visits.clear();

    EXPECT_TRUE(history_add_visit(history, "https://a/", "A", 1));
    // A visit to the same address as the last one updates that visit's title and time and adds no
    // new one, so a reload does not fill the list.
    EXPECT_TRUE(history_add_visit(history, "https://a/", "A2", 2));
    ASSERT_EQ(history.visits.size(), 1u);
    EXPECT_EQ(history.visits[0].title.view(), "A2");
    EXPECT_EQ(history.visits[0].visited_at, 2u);
    EXPECT_TRUE(history_add_visit(history, "https://b/", "B", 3));
    // Only the directly preceding visit is merged. With b in between, a gets a second entry and
    // the list is a, b, a.
    EXPECT_TRUE(history_add_visit(history, "https://a/", "A3", 4));
    EXPECT_EQ(history.visits.size(), 3u);

    std::string title;
    // Each é takes two bytes in UTF-8, giving 800 bytes. The stored title is cut to 600, which is
    // 300 whole letters, and the cut must not leave half a letter because the record format
    // demands valid UTF-8.
    for (int i = 0; i < 400; ++i) title += "é";
    EXPECT_TRUE(history_add_visit(history, "https://c/", title, 5));
    EXPECT_EQ(history.visits.back().title.view().size(), 600u);
    EXPECT_TRUE(is_valid_utf8(history.visits.back().title.view()));

    // Switching off also drops the visits, which keeps the rule that a history that is off has
    // none.
    set_history_on(history, false);
    EXPECT_TRUE(history.visits.empty());
}

TEST(Records, HistoryKeepsTheNewest5000) {
    History history;
    set_history_on(history, true);
    // The number makes each address different from the one before, so no visit is merged and the
    // list is exactly full afterwards.
    for (int i = 0; i < 5000; ++i) history_add_visit(history, "https://a/" + std::to_string(i), "", i);
    EXPECT_TRUE(history_add_visit(history, "https://new/", "", 9999));
    ASSERT_EQ(history.visits.size(), 5000u);
    // The visit numbered 0 was dropped to make room, so the list now starts at 1. Dropping from
    // the front keeps the order from oldest to newest.
    EXPECT_EQ(history.visits.front().url.view(), "https://a/1");
    EXPECT_EQ(history.visits.back().url.view(), "https://new/");
    // The list stays at the encoder's limit of 5000 and can still be written.
    EXPECT_TRUE(encode_history(history));
}

// Walks from the newest visit back and takes an address only the first time it is met. The results
// refer to the visits inside the history and not to copies, so changing the list can leave them
// dangling.
TEST(Records, HistoryRecentUnique) {
    History history;
    set_history_on(history, true);
    // The times are all equal, so the expected order c, a, b can come only from the position in
    // the list.
    for (auto url : {"https://a/", "https://b/", "https://a/", "https://c/"}) history_add_visit(history, url, "", 1);
    auto recent = history_recent_unique(history, 8);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0]->url.view(), "https://c/");
    EXPECT_EQ(recent[1]->url.view(), "https://a/");
    EXPECT_EQ(&*recent[1], &history.visits[2]);  // the newest visit of a
    EXPECT_EQ(recent[2]->url.view(), "https://b/");
    // The limit counts the addresses returned, not the visits looked at.
    EXPECT_EQ(history_recent_unique(history, 2).size(), 2u);
    EXPECT_TRUE(history_recent_unique(history, 0).empty());
}
