/*
 * Tests how sign-ins move between the Wallet and the page shown, first through the plain parsing
 * functions and then through whole commands on a fake page view and a fake writer. A command such
 * as login-fill or login-read runs a script in the page; the test plays the page by calling that
 * script's done callback, and handle_posted() must run before the outcome can be seen in the
 * toasts or the state. Saving and deleting go through the writer, whose route decides whether a
 * change is recorded. Scripts and toasts pile up between steps, so tests clear or read them before
 * the next check.
 */
#include "visit/login_fill.hpp"

#include <nlohmann/json.hpp>

#include "commands/wallet_commands.hpp"
#include "app/state_push.hpp"
#include "support/wallet_fixture.hpp"
#include "app/event_handler.hpp"

namespace orva::desktop::test {
namespace {

using Pair = std::pair<std::string, std::string>;

// The first bar splits and later ones stay in the second part. Either part may be empty, but a
// text without a bar gives nothing.
TEST(Arguments, SplitAtBar) {
    EXPECT_EQ(split_at_bar("a|b|c"), (Pair{"a", "b|c"}));
    EXPECT_EQ(split_at_bar("|"), (Pair{"", ""}));
    EXPECT_FALSE(split_at_bar("abc"));
}

TEST(Arguments, ParseI32Field) {
    // Only the second half of the pair is parsed; the first, here "x", is handed through
    // unchanged.
    auto parse = [](std::string after) { return parse_i32_field({"x", std::move(after)}); };
    EXPECT_EQ(parse("-2147483648"), (std::pair<std::string, std::int32_t>{"x", INT32_MIN}));
    EXPECT_EQ(parse("2147483647")->second, INT32_MAX);
    EXPECT_EQ(parse("+7")->second, 7);
    // One past either end of the range is refused rather than wrapped or clamped. A single leading
    // plus is fine, but a lone sign, two signs, spaces and exponents are not.
    for (auto bad : {"2147483648", "-2147483649", "+", "-", "", " 5", "5 ", "1e3", "+-1", "99999999999999999999"})
        EXPECT_FALSE(parse(bad)) << bad;
}

TEST(Arguments, ParseU32AndIndex) {
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32("+0"), 0u);
    // "-0" is refused although its value would fit: the unsigned parsers take no minus sign at
    // all.
    for (auto bad : {"4294967296", "-0", "", "+", "-", "1 ", "0x1"}) EXPECT_FALSE(parse_u32(bad)) << bad;
    EXPECT_EQ(parse_index("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(parse_index("18446744073709551616"));
    EXPECT_FALSE(parse_index("-1"));
}

TEST(Arguments, RecentUrlAtCountsDistinctAddressesUpToEight) {
    core::History history;
    history.on = true;
    // The twelve visits go to s0 to s9 and then s0 and s1 again. Newest first without repeats that
    // is s1, s0, s9, s8, s7, s6, s5, s4, so index 7 is s4; s3 would be index 8 and falls outside
    // the eight.
    for (int i = 0; i < 12; ++i)
        core::history_add_visit(history, "https://s" + std::to_string(i % 10) + ".example/", "", i);
    EXPECT_EQ(recent_url_at(history, 0), "https://s1.example/");
    EXPECT_EQ(recent_url_at(history, 1), "https://s0.example/");
    EXPECT_EQ(recent_url_at(history, 7), "https://s4.example/");
    EXPECT_FALSE(recent_url_at(history, 8));
}

// A plus stays a plus and is not read as a space. The decoded bytes must be valid UTF-8, so "%ff"
// fails though its hex digits are well formed.
TEST(Arguments, PercentDecode) {
    EXPECT_EQ(percent_decode("a%2Bb+c")->view(), "a+b+c");
    EXPECT_EQ(percent_decode("%e2%82%ac")->view(), "\xe2\x82\xac");
    EXPECT_EQ(percent_decode("")->view(), "");
    for (auto bad : {"%", "%4", "%zz", "%ff", "ab%", "%%41"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(Arguments, ParseLoginCapture) {
    // The page's answer comes with its quotes and holds site, user and password joined by "&".
    // Each part is decoded only after the split, which is why "%26" can stand for an "&" inside
    // the password.
    auto login = parse_login_capture("\"mail.example&ann%40x.example&p%C3%A4ss%26w\"");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->site.view(), "mail.example");
    EXPECT_EQ(login->user.view(), "ann@x.example");
    EXPECT_EQ(login->password.view(), "p\xc3\xa4ss&w");

    // Only the user name may be empty; the list below refuses an empty site or password.
    auto no_user = parse_login_capture("\"a.example&&pw\"");
    ASSERT_TRUE(no_user);
    EXPECT_TRUE(no_user->user.empty());

    // The 7 stands for the rest of the text: "s", two "&", "pw" and the two quotes. With them
    // long_inner comes to 73,731 characters and at_limit to 73,730.
    std::string long_inner(73'731 - 7, 'a');
    std::string at_limit(73'730 - 7, 'a');
    for (const std::string& bad : std::vector<std::string>{
             "\"a.example&u&\"", "\"&u&pw\"", "\"a&b&c&d\"", "\"a.example&u\"", "\"a b&u&pw\"", "\"a+b&u&pw\"",
             "a.example&u&pw", "\"", "\"a.example&u&pw", "\"a<b&u&pw\"", "\"s&" + long_inner + "&pw\"", "\"s&u&%ff\""})
        EXPECT_FALSE(parse_login_capture(bad)) << bad.substr(0, 40);
    // At 73,730 inner characters the text is read, and then refused only for a part over 8192 bytes.
    EXPECT_FALSE(parse_login_capture("\"s&" + at_limit + "&pw\""));
    // The limit for one part is inclusive: 8192 bytes still pass.
    EXPECT_TRUE(parse_login_capture("\"s&" + std::string(8192, 'u') + "&pw\""));
}

// The site is the host without port or path. Plain http counts only for the local machine, and
// blob addresses have no site even when they wrap an https one.
TEST(LoginSite, OfAddresses) {
    EXPECT_EQ(login_site_of("https://mail.example/login"), "mail.example");
    EXPECT_EQ(login_site_of("http://127.0.0.1:8080/"), "127.0.0.1");
    EXPECT_EQ(login_site_of("http://localhost/"), "localhost");
    for (auto none :
         {"about:blank", "http://mail.example/", "https://a_b.example/", "blob:https://a.example/x", "https:///x"})
        EXPECT_FALSE(login_site_of(none)) << none;
}

TEST(LoginFillScript, CarriesTheValuesAsScriptSafeLiterals) {
    auto script = login_fill_script("a.example", "ann", "p\"</script>\u2028");
    auto text = script.view();
    EXPECT_TRUE(text.starts_with("(function(h,u,p){try{"));
    EXPECT_TRUE(text.ends_with(R"(("a.example","ann","p\"\u003c/script>\u2028"))")) << text.substr(text.size() - 60);
    EXPECT_EQ(text.find("</script>"), std::string_view::npos);
}

class Logins : public WalletShellTest {
protected:
    // The sign-ins get the indexes 0 (ann), 1 (bob) and 2 (no user name), which the tests pass as
    // arguments. The list already has item id 3, so a save updates that item instead of creating
    // one.
    void SetUp() override {
        WalletShellTest::SetUp();
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
        state->visit.items.id(WalletItem::Logins) = 3;
        add_login("mail.example", "ann", "pw-ann");
        add_login("other.example", "bob", "pw-bob");
        add_login("mail.example", "", "pw-anon");
        new_ui_scripts();
    }
    void add_login(const char* host, const char* user, const char* password) {
        state->visit.items.logins.push_back(core::LoginEntry{
            core::SecretString(host), core::SecretString(user), core::SecretString(password), {}, 1});
    }
    // Sets both addresses, since a fill compares the sign-in with the shell's own record and with
    // what the page view reports.
    void show_page(const std::string& url) {
        state->visit.url = url;
        engine.page->uri = url;
    }
    /// Scripts run in the page view that fill a sign-in.
    std::vector<FakeScript*> fill_scripts() {
        // The pointers lead into the page's script list, so fetch them again after that list is
        // cleared.
        std::vector<FakeScript*> out;
        for (auto& s : engine.page->scripts)
            if (s.script.starts_with("(function(h,u,p)")) out.push_back(&s);
        return out;
    }
    nlohmann::json ui_logins() { return ui_state()["logins"]; }
};

TEST_F(Logins, FillGoesOnlyIntoAPageOfTheSignInsSite) {
    struct Case {
        const char* url;       // the page, as the shell and the page view both show it
        const char* argument;  // the sign-in's index
        const char* user;      // the user name in the script, or none
    };
    const std::vector<Case> cases = {
        {"https://mail.example/login", "0", "ann"},
        {"https://mail.example/login", "+2", ""},
        {"https://eu.mail.example/", "0", "ann"},  // a subdomain of the sign-in's site
        {"https://mail.example/", "1", nullptr},   // another site's sign-in
        {"https://evilmail.example/", "0", nullptr},
        {"https://mail.example.evil/", "0", nullptr},
        {"http://mail.example/", "0", nullptr},  // not secure
        {"about:blank", "0", nullptr},
        {"https://mail.example/", "3", nullptr},  // no such sign-in
        {"https://mail.example/", "x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " #" + c.argument);
        // Without this, a script from an earlier case would be counted again and the refusals
        // would seem to fill.
        engine.page->scripts.clear();
        show_page(c.url);
        message("login-fill", c.argument);
        auto scripts = fill_scripts();
        if (!c.user) {
            EXPECT_TRUE(scripts.empty());
            continue;
        }
        ASSERT_EQ(scripts.size(), 1u);
        // The script carries the page's host, not the sign-in's site: for the subdomain case it
        // ends with ("eu.mail.example","ann","pw-ann").
        auto host = *core::host_of_url(c.url);
        EXPECT_TRUE(scripts[0]->script.ends_with("(\"" + host + "\",\"" + c.user + "\",\"" +
                                                 (std::string(c.user).empty() ? "pw-anon" : "pw-ann") + "\")"));
    }
}

TEST_F(Logins, FillChecksThePageViewsOwnAddressToo) {
    show_page("https://mail.example/");
    engine.page->uri = "https://evil.example/";  // the page moved on before the shell heard of it
    // Entry 0 fits the shell's address, so only the page view's own address can stop this fill.
    message("login-fill", "0");
    EXPECT_TRUE(fill_scripts().empty());
}

TEST_F(Logins, FillAnswersAreShownAndStaleOnesDropped) {
    show_page("https://mail.example/");
    // Spaces around the answer are ignored and the whole text counts: "12" is not read as a "1".
    // Whatever is not 0, 1 or 2, even an empty answer, is reported as a changed page.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {" 1 ", "Filled from your Wallet."},
        {"2", "Filled from your Wallet."},
        {"0", "No sign-in form found on this page."},
        {"-1", "Not filled: the page changed. Try again."},
        {"-2", "Not filled: the page changed. Try again."},
        {"", "Not filled: the page changed. Try again."},
        {"12", "Not filled: the page changed. Try again."},
    };
    for (const auto& [answer, toast] : answers) {
        engine.page->scripts.clear();
        message("login-fill", "0");
        ASSERT_EQ(fill_scripts().size(), 1u);
        fill_scripts()[0]->done(ScriptResult{true, answer});
        handle_posted();
        EXPECT_EQ(toasts(), std::vector<std::string>{toast}) << answer;
    }
    engine.page->scripts.clear();
    message("login-fill", "0");
    // An answer counts only for the link generation its script was started in. This "1" would
    // otherwise show the filled toast in a visit that never asked for it.
    state->phone.link_generation += 1;  // the visit ended meanwhile
    fill_scripts()[0]->done(ScriptResult{true, "1"});
    handle_posted();
    EXPECT_TRUE(toasts().empty());
}

TEST_F(Logins, UiStateListsSignInsWithoutPasswordsAndMarksThoseOfThePage) {
    show_page("https://mail.example/");
    auto logins = ui_logins();
    EXPECT_EQ(logins["host"], "mail.example");
    // The numbers are indexes into "all", the same ones login-fill takes.
    EXPECT_EQ(logins["here"], (nlohmann::json{0, 2}));
    EXPECT_EQ(logins["all"][1], (nlohmann::json{{"s", "other.example"}, {"u", "bob"}}));
    // Each password in the fixture starts with "pw-", so one search over the whole state covers
    // all three.
    EXPECT_EQ(ui_state_json(*state).find("pw-"), std::string::npos);
    show_page("about:blank");
    EXPECT_TRUE(ui_logins()["host"].is_null());
    EXPECT_TRUE(ui_logins()["here"].empty());
}

TEST_F(Logins, CaptureOffersTheSignInOfThePageShownAndSavesIt) {
    show_page("http://mail.example/");
    message("login-read");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet and a secure sign-in page first."});

    show_page("https://mail.example/login");
    message("login-read");
    ASSERT_FALSE(engine.page->scripts.empty());
    auto& capture = engine.page->scripts.back();
    EXPECT_EQ(capture.script, login_capture_script());
    capture.done(ScriptResult{true, "\"mail.example&ann&new-pw\""});
    handle_posted();
    // A capture is only held as an offer at this point; nothing is written until login-save. The
    // state sent to the UI names its site and user but not its password.
    ASSERT_TRUE(state->visit.items.login_offer);
    EXPECT_EQ(ui_logins()["offer"], (nlohmann::json{{"s", "mail.example"}, {"u", "ann"}}));
    EXPECT_NE(std::find(ui_scripts().begin(), ui_scripts().end(), "orva.open(\"logins\")"), ui_scripts().end());
    // Empties the toasts so that the next check sees only the one from login-save.
    toasts();

    message("login-save");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Login saved in your Wallet."});
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "wallet/logins");
    // The write goes to the existing item 3 and carries the whole list, not just the new entry.
    EXPECT_EQ(writer.puts[0].item_id, 3u);
    auto stored = *core::decode_logins(writer.puts[0].payload);
    ASSERT_EQ(stored.size(), 3u);  // ann's old entry replaced and moved to the end
    EXPECT_EQ(stored[2].user.view(), "ann");
    EXPECT_EQ(stored[2].password.view(), "new-pw");
    EXPECT_EQ(stored[0].user.view(), "bob");
    EXPECT_FALSE(state->visit.items.login_offer);
    EXPECT_EQ(state->visit.items.logins.size(), 3u);
}

TEST_F(Logins, ACaptureForAnotherHostOrMalformedIsRefused) {
    show_page("https://mail.example/login");
    // The site named in the answer must be that of the page shown, so a well-formed answer for
    // another host fails just like an empty one, one without a password, or a script result of
    // null.
    for (std::string answer :
         std::vector<std::string>{"\"evil.example&ann&pw\"", "\"\"", "\"mail.example&ann&\"", "null"}) {
        message("login-read");
        engine.page->scripts.back().done(ScriptResult{true, answer});
        handle_posted();
        EXPECT_EQ(toasts(), std::vector<std::string>{"Type your username and password on the page first."}) << answer;
        EXPECT_FALSE(state->visit.items.login_offer);
    }
}

TEST_F(Logins, AnOfferIsKeptWhenTheSaveIsNotRecordedAndDroppedAtTheNextLoad) {
    show_page("https://mail.example/");
    state->visit.items.login_offer = core::LoginEntry{
        core::SecretString("mail.example"), core::SecretString("cy"), core::SecretString("pw"), {}, 5};
    // An empty route makes the writer report that the change was not recorded. The offer and the
    // old list must both survive, so that the user can simply save again.
    writer.route.reset();
    message("login-save");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Your sign-ins could not be saved. Try again in a moment."});
    EXPECT_TRUE(state->visit.items.login_offer);
    EXPECT_EQ(state->visit.items.logins.size(), 3u);

    // Stands for a list item whose creation is still under way. The save is turned down before the
    // writer is asked, even though the route would accept it again.
    state->visit.items.creation_of(WalletItem::Logins) = 4;
    writer.route = WriteRoute::Sent;
    message("login-save");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Saving your last change. Try again in a moment."});
    EXPECT_TRUE(writer.puts.empty());
    state->visit.items.creation_of(WalletItem::Logins).reset();

    on_user_event(*state, event::PageLoaded{false}, control);
    EXPECT_FALSE(state->visit.items.login_offer);
    // With the offer gone there is nothing to save, so the message writes nothing.
    message("login-save");
    EXPECT_TRUE(writer.puts.empty());
}

TEST_F(Logins, DeleteWritesTheListWithoutTheEntry) {
    // The three entries have indexes 0 to 2, so 3 is just past the end; neither it nor a text that
    // is no number may cause a write.
    message("login-delete", "3");
    message("login-delete", "x");
    EXPECT_TRUE(writer.puts.empty());
    writer.route.reset();
    message("login-delete", "0");
    EXPECT_EQ(state->visit.items.logins.size(), 3u);  // not recorded: the old list stays
    writer.route = WriteRoute::Sent;
    message("login-delete", "0");
    ASSERT_EQ(writer.puts.size(), 1u);
    ASSERT_EQ(state->visit.items.logins.size(), 2u);
    // The entries after the deleted one move down, so bob goes from index 1 to 0 and indexes taken
    // from an earlier list no longer fit.
    EXPECT_EQ(state->visit.items.logins[0].user.view(), "bob");
    // No offer is held here, so this asks only that a cancel with nothing to cancel is handled
    // quietly.
    message("login-cancel");
}

}  // namespace
}  // namespace orva::desktop::test
