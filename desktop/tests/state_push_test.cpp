/*
 * Tests the JSON text that describes the shell's state to the ui page, and the scripts that carry
 * such text there. A case starts a shell, changes fields of the state directly, then parses
 * ui_state_json again and looks at single keys; the first case instead compares the whole text.
 * push_state, ui_open, ui_toast and on_sim_event produce script calls, which new_ui_scripts hands
 * over, so scripts left from the start are taken out first where they would be counted. Text
 * chosen by a site or sent by the phone must come out escaped, so that it cannot end the script.
 */
#include "app/state_push.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "commands/sim_commands.hpp"
#include "support/shell_fixture.hpp"

namespace orva::desktop::test {
namespace {

class Push : public ShellTest {};

/// The version every build shows, from the project's version.
const std::string kVersion(kOrvaVersion);

// Compared character by character, so a key that is added, moved or renamed in the state text
// needs the same change here. The adjacent literals join without a separator. kVersion has to stay
// defined above, since objects of one file are initialised in the order they are written. The
// single error is there because the fixture starts no proxy.
const std::string kAnonymousStart =
    R"({"session":{"idle":15,"eggs":24,"idleChoices":[5,15,30,60],"eggChoices":[1,6,24,72],)"
    R"("attention":null,"notice":null,"noticeParts":[]},)"
    R"("logins":{"all":[],"here":[],"host":null,"offer":null},"history":{"on":false,"count":0,"recent":[]},)"
    R"("link":"anon","look":"orva","sas":null,"peer":"","peerText":null,"lastPeer":"","code":null,"via":false,"route":null,)"
    R"("url":"about:blank","title":"",)"
    R"("crumbs":{"strict":false},"bookmarks":[],"notes":{"on":false,"list":[]},)"
    R"("hood":{"letterbox":true,"fp":true,"trackers":true,"banners":true,"checked":0,"blocked":0,"listNote":"","listText":null,"phishBlocked":0,"site":null,)"
    R"("sensitive":[],"siteSensitive":false},)"
    R"("pair":{"pinned":false,"fp":null,"remember":false,"long":false,"recognized":false,"mismatch":false},)"
    R"("guard":{"asked":null,"cert":null,"phish":null,"grants":[]},"dns":{"on":false,"resolver":"Cloudflare and Quad9",)"
    R"("resolverText":{"id":"dns.resolvers","text":"Cloudflare and Quad9","values":[]}},)"
    R"("tier":{"set":null,"on":false,"relayed":0,"failures":0},)"
    R"("cache":{"on":false,"expires":0,"pass":false,"logins":false,"applied":0,"needPass":false},)"
    R"("diag":{"capture":false,"app":")" +
    kVersion + R"(","core":")" + kVersion +
    R"(","webview":"fake 1.0",)"
    R"("items":0,"bytes":0,)"
    R"("profile":{"id":"profile.fresh","text":"fresh; 0 leftover folder(s) from earlier runs deleted","values":["0"]},)"
    R"("blocked":0,"downloads":0,"saved":0,)"
    R"("errors":["encrypted DNS did not start (no proxy in this test); pages will not open"],)"
    R"("errorTexts":[{"id":"problem.dns_not_started","text":"encrypted DNS did not start (no proxy in this test); )"
    R"(pages will not open","values":["no proxy in this test"]}],)"
    R"("dnsLookups":0,"dnsFailures":0},)"
    R"("update":{"note":{"id":"update.off",)"
    R"("text":"Updates are off: this copy is not installed (a developer build).","values":[]},)"
    R"("version":"0.1.0","installed":false,"ready":null,"previous":null},)"
    R"("portable":{"drives":[],"open":"","busy":false,"making":false,"canCopy":false},)"
    R"("display":{"lang":null,"size":100},)"
    R"("failed":false,"visit":{"guestLeft":null,"waiting":0,"sealed":0,"eggs":0},"side":0,)"
    R"("briefcase":{"files":[],"sending":[],"folders":null,"open":false,"readSpeed":null}})";

TEST_F(Push, AnonymousStartIsTheGoldenText) {
    start();
    EXPECT_EQ(ui_state_json(*state), kAnonymousStart);
    // The text is JSON that an independent parser reads, with the keys in template order.
    auto parsed = nlohmann::ordered_json::parse(ui_state_json(*state));
    // ordered_json keeps the keys as they were written; plain nlohmann::json would sort them and
    // hide a change of order.
    std::vector<std::string> keys;
    for (auto& [key, value] : parsed.items()) keys.push_back(key);
    std::vector<std::string> expected = {"session",  "logins",    "history",  "link",   "look",     "sas",     "peer",
                                         "peerText", "lastPeer",  "code",     "via",    "route",    "url",     "title",
                                         "crumbs",   "bookmarks", "notes",    "hood",   "pair",     "guard",   "dns",
                                         "tier",     "cache",     "diag",     "update", "portable", "display", "failed",
                                         "visit",    "side",      "briefcase"};
    EXPECT_EQ(keys, expected);
}

TEST(Version, IsTheProjectsVersionFromTheBuild) {
    const char* source = std::getenv("ORVA_SOURCE_DIR");
    // The test runner must set this variable. Building a path from a null pointer is undefined, so
    // the test stops here without it.
    ASSERT_NE(source, nullptr);
    std::ifstream in(std::filesystem::path(source) / "CMakeLists.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch found;
    // A file that cannot be opened leaves the text empty, and the failure then shows here as a
    // missing match. found points into text, so text must stay alive and unchanged while it is
    // used.
    ASSERT_TRUE(std::regex_search(text, found, std::regex(R"(project\(orva VERSION ([0-9.]+))")));
    EXPECT_EQ(kOrvaVersion, found[1].str());
}

TEST_F(Push, PushRunsOrvaSetAndNothingWithoutAView) {
    start();
    // Takes out the scripts of the start itself, so that the count below covers the push alone.
    new_ui_scripts();
    push_state(*state);
    auto scripts = new_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    // The state is written a second time for the comparison, which works because nothing changes
    // it in between.
    EXPECT_EQ(scripts[0], "orva.set(" + ui_state_json(*state) + ")");
    ui_open(*state, "home");
    ui_toast(*state, {UiText::connecting_failed, {"a \"quoted\" <b>text</b>"}});
    scripts = new_ui_scripts();
    EXPECT_EQ(scripts,
              (std::vector<std::string>{"orva.open(\"home\")",
                                        "orva.toast(\"Could not connect: a \\\"quoted\\\" \\u003cb>text\\u003c/b>\","
                                        "{\"id\":\"connecting.failed\","
                                        "\"values\":[\"a \\\"quoted\\\" \\u003cb>text\\u003c/b>\"]})"}));
    // Leaves the pointer empty, as it is after quit_app; push_state has to notice that before
    // using the view.
    state->views.ui_view.reset();
    push_state(*state);  // no view: nothing happens
}

TEST_F(Push, TextFromASiteCannotEndTheScript) {
    start();
    // The last three bytes are U+2028, a line separator, which older JavaScript does not accept
    // inside a string literal even though JSON allows it.
    state->visit.title = "</script><script>alert(1)</script>\xe2\x80\xa8";
    state->visit.url = "https://x.example/?q=</script>";
    auto json = ui_state_json(*state);
    EXPECT_EQ(json.find("</"), std::string::npos);
    EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
    // Parsing the text back shows that the escaping loses nothing: the page gets exactly what the
    // site sent.
    auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["title"], state->visit.title);
    EXPECT_EQ(parsed["url"], state->visit.url);
}

// The phone's passkey question names what a site chose (its user name): the shell reads the
// phone's JSON and writes it again, so no text of it reaches the ui page's script as it came.
TEST_F(Push, ThePhonesPasskeyQuestionIsReadAndWrittenAgain) {
    start();
    // Passes the text on as the phone's question and gives the first orva.sim( script that
    // results. Without one it gives an empty string, on which substr(9) below would throw. Each
    // call takes the new scripts out, so an earlier question's script is not found again.
    auto shown = [&](std::string text) {
        event::SimPasskey question{std::move(text)};
        on_sim_event(*state, question);
        for (const auto& script : new_ui_scripts())
            if (script.starts_with("orva.sim(")) return script;
        return std::string();
    };
    const std::string user = "</script><script>alert(1)</script>\u2028";
    // The user name is pasted in without escaping, so the phone's text itself contains "</script>"
    // and the raw separator.
    auto script = shown(R"({"type":"passkey","op":"create","rp":"x.example","user":")" + user + R"(","id":3})");
    EXPECT_EQ(script.find("</"), std::string::npos);
    EXPECT_EQ(script.find("\xe2\x80\xa8"), std::string::npos);
    // "orva.sim(" is 9 characters and the closing bracket 1 more, so size - 10 leaves just the
    // argument: orva.sim({}) has 12 characters, and 2 are kept from position 9.
    auto panel = nlohmann::json::parse(script.substr(9, script.size() - 10));
    EXPECT_EQ(panel["passkey"]["user"], "</script><script>alert(1)</script>\xe2\x80\xa8");
    EXPECT_EQ(panel["passkey"]["id"], 3);

    // The first text is a complete object followed by code that would close the call and run if it
    // were pasted in as it came; the second breaks off after a key. In both cases a script is
    // still sent, with a null passkey.
    for (const std::string& broken : {std::string(R"({"op":"get"}) ;alert(1);({)"), std::string(R"({"op":)")}) {
        script = shown(broken);
        EXPECT_EQ(script.find("alert"), std::string::npos) << broken;
        EXPECT_EQ(nlohmann::json::parse(script.substr(9, script.size() - 10))["passkey"], nullptr) << broken;
    }
}

// The cases also fix what else is cut from the address: the host is put in lower case, the user
// name and port go, and an IPv6 host loses its brackets. An address that is not https gives null.
TEST_F(Push, SiteDropsWwwAndIsNullOverHttp) {
    start();
    struct Case {
        std::string url;
        nlohmann::json site;
    } cases[] = {{"https://www.Example.com/a", "example.com"},
                 {"http://www.example.com/", nullptr},
                 {"https://user@host.example:8443/", "host.example"},
                 {"https://[::1]:8080/", "::1"},
                 {"about:blank", nullptr}};
    for (const auto& c : cases) {
        state->visit.url = c.url;
        EXPECT_EQ(nlohmann::json::parse(ui_state_json(*state))["hood"]["site"], c.site) << c.url;
    }
}

TEST_F(Push, AttentionTextsComeWithTheirIdAndValues) {
    start();
    // Writes and parses the state anew on each call, so every check sees the fields as they were
    // last set.
    auto attention = [&] { return nlohmann::json::parse(ui_state_json(*state))["session"]["attention"]; };
    auto shown = [](std::string id, std::string text, std::vector<std::string> values) {
        return nlohmann::json{{"id", id}, {"text", text}, {"values", values}};
    };
    // The notice appears once 300 seconds or less remain. 299.5 seconds must read as 5 minutes,
    // where cutting off the fraction would give 4.
    state->visit.guest_until = now + std::chrono::milliseconds(299500);
    EXPECT_EQ(attention(), shown("visit.guest_ends", "Guest session: it ends in 5 min.", {"5"}));
    // 300.4 seconds is still too early. Cutting it to whole seconds before comparing would give
    // 300 and show the notice too soon.
    state->visit.guest_until = now + std::chrono::milliseconds(300400);
    EXPECT_EQ(attention(), nullptr);
    state->visit.guest_until = now + std::chrono::seconds(300);
    EXPECT_EQ(attention(), shown("visit.guest_ends", "Guest session: it ends in 5 min.", {"5"}));
    // An end that has already passed shows 0 and not a negative number.
    state->visit.guest_until = now - std::chrono::seconds(3);
    EXPECT_EQ(attention(), shown("visit.guest_ends", "Guest session: it ends in 0 min.", {"0"}));
    // guest_until is still set here, so this also checks that the idle warning comes before the
    // guest notice.
    state->visit.idle_warning_shown = true;
    EXPECT_EQ(attention(), shown("visit.idle_warning",
                                 "Your Wallet closes in a minute: this computer has not been used for a while.", {}));
}

TEST_F(Push, LinkAndDisplayValues) {
    start();
    auto parsed = [&] { return nlohmann::json::parse(ui_state_json(*state)); };
    state->visit.link_state = LinkState::Live;
    EXPECT_EQ(parsed()["link"], "warm");
    state->visit.wallet_ready = true;
    EXPECT_EQ(parsed()["link"], "synced");
    // wallet_ready stays true from the step above, so a lost link has to win over it.
    state->visit.link_state = LinkState::Lost;
    EXPECT_EQ(parsed()["link"], "lost");
    // The second number chooses the language, and 1 comes out as "es"; without settings the
    // language is null, as in the golden text.
    state->visit.display_settings = DisplaySettings{125, 1};
    EXPECT_EQ(parsed()["display"], nlohmann::json({{"lang", "es"}, {"size", 125}}));
    for (int i = 0; i < 25; ++i) note_error(*state, "line " + std::to_string(i));
    auto errors = parsed()["diag"]["errors"];
    ASSERT_EQ(errors.size(), 20u);
    EXPECT_EQ(errors[0], "line 5");
}

TEST_F(Push, TheDiagnosticsFailureLinesCarryTheirIdsBesideTheirEnglish) {
    start();
    // A fresh ring drops the proxy error of the start, so the indexes below begin with this case's
    // own lines.
    state->errors = ErrorRing{};
    note_core_error(*state, core::CoreError::rejected("journal entry too large"));
    note_error(*state, ShownText(UiText::problem_item_request, {"7"}));
    note_error(*state, "a line in the system's own words");
    auto diag = nlohmann::json::parse(ui_state_json(*state))["diag"];
    EXPECT_EQ(diag["errors"],
              nlohmann::json::array({"rejected: journal entry too large", "item request failed (code 7)",
                                     "a line in the system's own words"}));
    // Refers into diag, so it must not be used after diag is assigned again further down.
    const auto& shown = diag["errorTexts"];
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["id"], "failure.rejected");
    // The reason inside a failure is a text with its own id, nested among the values, so the page
    // can look up both parts separately.
    EXPECT_EQ(shown[0]["values"][0]["id"], "refusal.journal_entry_too_large");
    EXPECT_EQ(shown[1], nlohmann::json({{"id", "problem.item_request"},
                                        {"text", "item request failed (code 7)"},
                                        {"values", {"7"}}}));
    // A line without an id is sent as a plain string and not as an object, so a reader of
    // errorTexts has to handle both forms.
    EXPECT_EQ(shown[2], "a line in the system's own words");
    // The ring drops a line's English and its text together.
    for (int i = 0; i < 18; ++i) note_error(*state, ShownText(UiText::problem_no_attempt));
    // 3 lines and 18 more make 21, one over the limit of 20, so the rejected entry is gone and the
    // item request moves to index 0 in both lists.
    diag = nlohmann::json::parse(ui_state_json(*state))["diag"];
    ASSERT_EQ(diag["errorTexts"].size(), 20u);
    EXPECT_EQ(diag["errors"][0], "item request failed (code 7)");
    EXPECT_EQ(diag["errorTexts"][0]["id"], "problem.item_request");
}

}  // namespace
}  // namespace orva::desktop::test
