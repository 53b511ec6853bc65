/*
 * Checks the way from blocklist text to a blocking decision. parse_blocklist turns lines into sets
 * of tracker domains, phishing domains and exact phishing hosts plus a credit text, and the
 * matching functions take those sets with a host, or with a URL and the page it was requested
 * from. URL parsing is tested apart, since matching depends on which host is read from an address.
 * The fixture at the end works on real files in a temporary folder: a signed list, its manifest
 * and a key file, which are read again at every load.
 */
#include "privacy/filters.hpp"

#include <gtest/gtest.h>

#include "privacy/builtin_trackers.hpp"
#include "support/process.hpp"
#include "support/signed_list.hpp"

using namespace orva::core;
using orva::test::write_text_file;

// Feeds the accepted and the refused line forms in one text, so the test also shows that a refused
// line doesn't stop the lines after it.
TEST(Blocklist, TrackerLineForms) {
    auto sets = parse_blocklist(
        "||ads.example^\r\n"
        "||opts.example^$third-party\n"
        "||nocaret.example\n"
        "||^\n"
        "0.0.0.0 hosts.example\n"
        ":: six.example\n"
        "127.0.0.1 localhost\n"
        "127.0.0.1\tTab.Example\n"
        "1.2.3.4 other.example\n"
        "0.0.0.0 two.example three.example\n"
        "0.0.0.0 comment.example # note\n"
        "  Bare.Example..  \n"
        "single\n"
        "bad_char.example\n"
        "caf\xc3\xa9.example\n"
        "\xe2\x80\x83spaced.example\xe2\x80\x83\n"
        "# comment.example\n"
        "[Adblock Plus 2.0]\n"
        "! comment\n");
    // Six lines count. Names are lowered, final dots are dropped, a tab separates as well as a
    // space, and a multi-byte UTF-8 space is trimmed. Dropped are rules with options or without
    // the caret, an address other than the null and loopback forms, two names on a line, a note
    // after the name, names without a dot, and names with an underscore or a non-ASCII letter.
    std::unordered_set<std::string> expected{"ads.example", "hosts.example", "six.example",
                                             "tab.example", "bare.example",  "spaced.example"};
    EXPECT_EQ(sets.tracker_domains, expected);
    EXPECT_TRUE(sets.phish_hosts.empty());
    EXPECT_TRUE(sets.phish_domains.empty());
    EXPECT_EQ(sets.credit, "");
}

TEST(Blocklist, PhishingEntriesAndCredit) {
    // 250 + 4 = 254 bytes, one more than a DNS name may have in text form; it must appear in
    // neither phishing set.
    std::string long_name = std::string(250, 'a') + ".com";  // 254 bytes
    auto sets = parse_blocklist(
        "phish .Evil.Example.\n"
        "phish login.bad.example\n"
        "phish .localhost\n"
        "phish .single\n"
        "phish ." +
        long_name +
        "\n"
        "phish ..double.example\n"
        "phish under_score.example\n"
        "Phish upper.example\n"
        "! phish-credit: First credit\n"
        "! phish-credit:  Second\x01 credit \n");
    // A leading dot puts a name into the set that covers subdomains. One dot is taken off, so
    // "..double.example" still starts with an empty label and is dropped, and so are names of a
    // single label.
    EXPECT_EQ(sets.phish_domains, (std::unordered_set<std::string>{"evil.example"}));
    // Without the leading dot the entry stands for that exact host. An underscore is accepted
    // here, although tracker lines refuse it.
    EXPECT_EQ(sets.phish_hosts, (std::unordered_set<std::string>{"login.bad.example", "under_score.example"}));
    // The later credit line replaces the earlier one; the control byte is removed and the outer
    // spaces are trimmed.
    EXPECT_EQ(sets.credit, "Second credit");
    // "Phish upper.example" holds a space: a hosts-file line with a bad first word.
    EXPECT_TRUE(sets.tracker_domains.empty());

    auto long_credit = parse_blocklist("! phish-credit: " + std::string(399, 'c') + "\xc3\xa9");
    EXPECT_EQ(long_credit.credit, std::string(300, 'c'));
    // The limit of 300 counts characters, not bytes: 299 letters and one two-byte letter make 301
    // bytes and are kept whole, while the two letters after them are cut.
    auto accented = parse_blocklist("! phish-credit: " + std::string(299, 'c') + "\xc3\xa9zz");
    EXPECT_EQ(accented.credit, std::string(299, 'c') + "\xc3\xa9");
}

TEST(Blocklist, PhishingMatch) {
    auto sets = parse_blocklist("phish .evil.example\nphish exact.example\n");
    EXPECT_TRUE(is_phishing_host(sets, "evil.example"));
    EXPECT_TRUE(is_phishing_host(sets, "a.b.Evil.Example."));
    EXPECT_FALSE(is_phishing_host(sets, "notevil.example"));
    EXPECT_TRUE(is_phishing_host(sets, "EXACT.example.."));
    EXPECT_FALSE(is_phishing_host(sets, "sub.exact.example"));
    EXPECT_FALSE(is_phishing_host(sets, "example"));
}

TEST(Blocklist, TrackerRequests) {
    auto sets = parse_blocklist("||y.z^\n||t.example^\n");
    struct Case {
        std::string_view url;
        std::string_view page_host;
        bool blocked;
    };
    // A request is blocked when its host falls under a listed domain and its base domain differs
    // from the page's. In the first row b.y.z and a.y.z both reduce to y.z, so the request passes;
    // with no page known there is nothing to compare and it is blocked.
    std::vector<Case> cases = {
        {"https://b.y.z/p", "a.y.z", false},  // same base domain
        {"https://b.y.z/p", "", true},        // no page known
        {"https://y.z/", "news.example", true},
        {"https://x.y.z/", "news.example", true},
        {"https://xy.z/", "news.example", false},  // labels match whole
        {"https://t.example/", "t.example", false},
        {"https://cdn.t.example/", "t.example", false},
        {"https://t.example/", "www.t.example", false},
        {"https://T.Example:443/", "news.example", true},
        {"ftp://t.example/", "news.example", false},
        {"https://z/", "news.example", false},
        // A trailing dot names the same host, and web sockets go to hosts as well.
        {"https://t.example./", "news.example", true},
        {"https://t.example../x", "news.example", true},
        {"https://t.example./", "t.example.", false},
        {"https://cdn.t.example./", "t.example", false},
        {"ws://t.example/live", "news.example", true},
        {"wss://cdn.t.example.:8443/live", "news.example", true},
        {"wss://t.example/live", "t.example", false},
        {"wss://news.example/live", "news.example", false},
        {"https://./", "news.example", false},
        {"wsx://t.example/", "news.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_blocked_tracker_request(sets, c.url, c.page_host), c.blocked) << c.url;
}

TEST(HostOfUrl, Cases) {
    struct Case {
        std::string_view url;
        std::optional<std::string> host;
    };
    std::vector<Case> cases = {
        {"https://user:pw@[::1]:8443/x", "::1"},
        {"HTTPS://example.com/", std::nullopt},
        {"https://user@/", std::nullopt},
        {"http://Example.COM:80?q=1", "example.com"},
        {"https://a@b@c.example/", "c.example"},
        {"https://[fe80::1", "fe80::1"},
        {"https://host#frag", "host"},
        {"https:///path", std::nullopt},
        {"https://:443/", std::nullopt},
        {"ws://example.com/", std::nullopt},
        // A backslash ends the authority as the engine reads it.
        {"https://evil.com\\@good.com/", "evil.com"},
        {"https://evil.com\\x", "evil.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of_url(c.url), c.host) << c.url;
}

TEST(HostOfUrl, RequestHosts) {
    EXPECT_EQ(request_host_of_url("wss://User@T.Example.:9/x"), "t.example");
    EXPECT_EQ(request_host_of_url("ws://[::1]:80/"), "::1");
    EXPECT_EQ(request_host_of_url("https://a.b./"), "a.b");
    // Request hosts lose their final dots; here nothing is left after that, which counts as no
    // host.
    EXPECT_EQ(request_host_of_url("http://.../"), std::nullopt);
    EXPECT_EQ(request_host_of_url("WSS://t.example/"), std::nullopt);
    EXPECT_EQ(request_host_of_url("data:text/plain,x"), std::nullopt);
    // The host of a page address itself keeps its dot: only requests are read this way.
    EXPECT_EQ(host_of_url("wss://t.example/"), std::nullopt);
    EXPECT_EQ(host_of_url("https://t.example./"), "t.example.");
}

// The last two labels are taken by position, without a table of public suffixes: w.x.co.uk gives
// co.uk. A name with fewer labels comes back unchanged.
TEST(HostOfUrl, BaseDomain) {
    EXPECT_EQ(base_domain("w.x.co.uk"), "co.uk");
    EXPECT_EQ(base_domain("a.b.c"), "b.c");
    EXPECT_EQ(base_domain("b.c"), "b.c");
    EXPECT_EQ(base_domain("localhost"), "localhost");
    EXPECT_EQ(base_domain(".c"), ".c");
}

TEST(BuiltInList, ShapeAndEntries) {
    auto text = built_in_tracker_list();
    // These numbers pin the embedded text: changing an entry means changing them too. Equal counts
    // of both line-end characters go with the CRLF ending checked below.
    EXPECT_EQ(text.size(), 2483u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 115);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 115);
    EXPECT_TRUE(text.ends_with("\r\n"));
    auto sets = parse_blocklist(text);
    EXPECT_EQ(sets.tracker_domains.size(), 108u);
    EXPECT_TRUE(sets.phish_hosts.empty() && sets.phish_domains.empty() && sets.credit.empty());
    EXPECT_TRUE(is_blocked_tracker_request(sets, "https://stats.g.doubleclick.net/x", "news.example"));
}

class LoadFilterSets : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = orva::test::make_temp_dir();
        filters_ = root_ / "filters";
        program_ = root_ / "program";
        // The filters folder is deliberately not created here: the first test needs it absent, and
        // the others create it by installing a list.
        std::filesystem::create_directories(program_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write_keys(const std::string& text) { write_text_file(program_ / "orva-release.pub", text); }
    // Reads the folders anew on each call, so a test can change one file and load again to see the
    // effect of just that change.
    LoadedFilters load() { return load_filter_sets_from("||built.example^\r\n", filters_, program_); }

    std::filesystem::path root_, filters_, program_;
    Ed25519SigningKey key_ = Ed25519SigningKey::generate();
};

TEST_F(LoadFilterSets, BuiltInOnlyWithoutAnInstalledList) {
    auto loaded = load();
    EXPECT_EQ(loaded.status.kind, FilterListStatus::Kind::BuiltInOnly);
    EXPECT_EQ(filter_list_note(loaded.status), "Built-in list");
    EXPECT_EQ(loaded.sets.tracker_domains, (std::unordered_set<std::string>{"built.example"}));
    // No folder at all is treated like a folder without a list: a normal state, not a failed
    // update.
    auto no_folder = load_filter_sets_from("||built.example^\r\n", std::nullopt, program_);
    EXPECT_EQ(no_folder.status.kind, FilterListStatus::Kind::BuiltInOnly);
}

TEST_F(LoadFilterSets, MergesAVerifiedList) {
    orva::test::install_signed_list(
        filters_, key_, "||new.example^\n||more.example^\nphish .evil.example\n! phish-credit: Lists by someone\n",
        "3.0.0");
    // The key file may hold comment lines and CRLF line ends beside the key.
    write_keys("# release keys\r\n" + orva::test::public_key_line(key_) + "\r\n");
    auto loaded = load();
    ASSERT_EQ(loaded.status.kind, FilterListStatus::Kind::SignedUpdate) << loaded.status.reason;
    // The note counts the tracker domains of the update alone: new.example and more.example, but
    // neither the built-in entry nor the phishing one.
    EXPECT_EQ(filter_list_note(loaded.status), "Built-in list and signed update 3.0.0 (2 domains)");
    EXPECT_EQ(loaded.sets.tracker_domains,
              (std::unordered_set<std::string>{"built.example", "new.example", "more.example"}));
    EXPECT_TRUE(is_phishing_host(loaded.sets, "a.evil.example"));
    EXPECT_EQ(loaded.sets.credit, "Lists by someone");
}

TEST_F(LoadFilterSets, KeepsTheBuiltInCreditWhenTheUpdateHasNone) {
    orva::test::install_signed_list(filters_, key_, "||new.example^\n", "1.2.3");
    write_keys(orva::test::public_key_line(key_));
    auto loaded = load_filter_sets_from("! phish-credit: Built-in credit\n", filters_, program_);
    ASSERT_EQ(loaded.status.kind, FilterListStatus::Kind::SignedUpdate);
    EXPECT_EQ(loaded.sets.credit, "Built-in credit");
}

// The steps build on each other, since files stay from one to the next. Each step gets past the
// check that stopped the one before: a key must exist, it must fit the signature, the list must
// match the manifest, and its bytes must be text.
TEST_F(LoadFilterSets, ReasonsAnUpdateIsNotUsed) {
    orva::test::install_signed_list(filters_, key_, "||new.example^\n", "3.0.0");
    auto loaded = load();  // no key file
    EXPECT_EQ(filter_list_note(loaded.status),
              "Built-in list only (an update was not used: no trusted release key beside Orva)");
    write_keys("\r\n  \r\n");
    EXPECT_EQ(load().status.reason, "no trusted release key beside Orva");

    write_keys(orva::test::public_key_line(Ed25519SigningKey::generate()) + "\n");
    loaded = load();
    EXPECT_EQ(loaded.status.kind, FilterListStatus::Kind::UpdateNotUsed);
    EXPECT_EQ(loaded.status.reason, "manifest signature is not valid for any trusted key");
    // A refused update adds nothing, and the built-in entries stay in force.
    EXPECT_EQ(loaded.sets.tracker_domains, (std::unordered_set<std::string>{"built.example"}));

    write_keys(orva::test::public_key_line(key_) + "\n");
    // Changes the list after signing: the manifest's signature still holds, but the list no longer
    // fits what it says.
    write_text_file(filters_ / "blocklist.txt", "||edited.example^\n");
    EXPECT_EQ(load().status.reason, "the installed list does not match its signed manifest");

    // Signs the list again, so signature and content agree; 0xFF can't occur in UTF-8, which
    // leaves the text check as the one that fails.
    orva::test::install_signed_list(filters_, key_, "||ok.example^\n\xff\n", "3.0.1");
    EXPECT_EQ(load().status.reason, "the update is not text");
}

TEST_F(LoadFilterSets, FindsTheFiltersFolderInTheDataFolder) {
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because the pointers from getenv may be invalid after setenv or
    // unsetenv. Later the pointers are tested for null and not read.
    std::string data = saved_data ? saved_data : "";
    std::string home = saved_home ? saved_home : "";
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    EXPECT_EQ(filters_dir(), root_ / "Orva" / "filters");
    // A signed list in the data folder, but no key file beside this test program.
    orva::test::install_signed_list(root_ / "Orva" / "filters", key_, "||new.example^\n", "3.0.0");
    auto loaded = load_filter_sets("||built.example^\r\n");
    EXPECT_EQ(loaded.status.reason, "no trusted release key beside Orva");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(filters_dir(), std::filesystem::path("/home/someone/.local/share/Orva/filters"));
    unsetenv("HOME");
    // With neither variable set there is no data folder, and loading falls back to the built-in
    // list instead of failing.
    EXPECT_EQ(filters_dir(), std::nullopt);
    EXPECT_EQ(load_filter_sets("||built.example^\r\n").status.kind, FilterListStatus::Kind::BuiltInOnly);
    // Both variables are unset at this point, so one that was absent before the test simply stays
    // absent.
    if (saved_data) setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (saved_home) setenv("HOME", home.c_str(), 1);
}
