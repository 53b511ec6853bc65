/*
 * Tests starting and quitting the desktop shell on a fake engine, and the building of the ui page
 * it shows. A start-up case makes a shell through the fixture's start() or by calling start_shell
 * itself, then compares what the engine was handed with what the state holds; the order of events
 * is read from the engine's log. start_shell gives either the shell or an error text, so the
 * failing cases check that text. Quitting needs a started shell, because it drops the views and
 * deletes the run's profile folders. The page cases need no shell and work on plain strings.
 */
#include "app/lifecycle.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/embedded.hpp"
#include "app/privacy.hpp"
#include "app/state_push.hpp"
#include "support/shell_fixture.hpp"
#include "app/web_views.hpp"

namespace orva::desktop::test {
namespace {

class StartUp : public ShellTest {};

TEST_F(StartUp, ClearsTheEightEngineVariables) {
    // Each name is copied into a std::string so that setenv gets a terminated C string. The final
    // 1 overwrites a value the test process may have inherited.
    for (auto name : kEngineVariables) setenv(std::string(name).c_str(), "--remote-debugging-port=9222", 1);
    // A variable outside the list shows that clearing goes by name and does not empty the whole
    // environment.
    setenv("ORVA_UNRELATED", "stays", 1);
    clear_engine_environment();
    for (auto name : kEngineVariables) EXPECT_EQ(getenv(std::string(name).c_str()), nullptr) << name;
    EXPECT_STREQ(getenv("ORVA_UNRELATED"), "stays");
    // Pins the count, because with an empty list both loops above would pass without checking
    // anything.
    EXPECT_EQ(kEngineVariables.size(), 8u);
}

TEST_F(StartUp, BuildsThePageViewBeforeTheUiViewInTheirOwnFolders) {
    start();
    auto& log = *engine.log;
    auto page = std::find(log.begin(), log.end(), "create page proxy=9");
    auto ui = std::find(log.begin(), log.end(), "create ui");
    // Both entries must exist before their order means anything: a missing ui entry would give
    // end(), which compares later than the page entry and would pass the check.
    ASSERT_NE(page, log.end());
    ASSERT_NE(ui, log.end());
    EXPECT_LT(page, ui);

    // Two folders of this run, the ui view's made first, each handed to its own view.
    EXPECT_TRUE(state->views.ui_profile_folder.path().filename().string().starts_with("ui" + run_marker()));
    EXPECT_TRUE(state->views.page_profile_folder.path().filename().string().starts_with("page" + run_marker()));
    EXPECT_EQ(engine.ui_setup.profile_folder, state->views.ui_profile_folder.path());
    EXPECT_EQ(engine.page_setup.profile_folder, state->views.page_profile_folder.path());
    EXPECT_NE(engine.ui_setup.profile_folder, engine.page_setup.profile_folder);
    EXPECT_TRUE(std::filesystem::is_directory(state->views.ui_profile_folder.path()));

    // Without the local proxy the page view points at a port where nothing answers.
    EXPECT_EQ(engine.page_setup.proxy_port, 9);
    // The state keeps no port although the page view was given 9, so code that asks whether the
    // proxy runs must look here and not at the view's setup.
    EXPECT_FALSE(state->privacy.proxy_port);
    ASSERT_EQ(state->errors.lines().size(), 1u);
    EXPECT_EQ(state->errors.lines()[0], "encrypted DNS did not start (no proxy in this test); pages will not open");

    // Start values.
    EXPECT_EQ(state->visit.media_token.size(), 32u);
    // No character falls outside the lowercase hex digits, so the token can stand in a URL without
    // escaping.
    EXPECT_EQ(state->visit.media_token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(state->views.overlay);
    EXPECT_EQ(state->visit.url, "about:blank");
    EXPECT_EQ(state->visit.link_state, LinkState::Anonymous);
    // Media plays from this run's loopback endpoint, the one origin the page's policy names.
    EXPECT_TRUE(state->views.media_origin.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(engine.ui_setup.html, assemble_ui_page(state->views.media_origin));
    EXPECT_EQ(engine.ui_setup.forwarded_keys, browser_keys_of(embedded::browser_keys()));
    EXPECT_EQ(engine.ui_setup.window_colour, "#0f172a");
    // The 1200 wide page sits centred in the 1240 wide window, 20 on each side, and starts 56
    // below its top; the ui view fills the whole window.
    EXPECT_EQ(engine.page->bounds, (ViewRect{20, 56, 1200, 700}));  // letterboxed
    EXPECT_FALSE(engine.page->visible);                             // the home panel covers it
    EXPECT_EQ(engine.ui->bounds, (ViewRect{0, 0, 1240, 820}));
}

TEST_F(StartUp, ThePageViewGoesThroughTheLocalProxyWithTheLoadedLists) {
    auto lists = load_privacy_lists();
    EXPECT_FALSE(lists.list_note.empty());
    EXPECT_GT(lists.sets->tracker_domains.size(), 0u);
    // The last argument is left out here, so start_shell uses its default way of starting the
    // proxy, where the other direct calls pass the fixture's proxy_starter.
    auto started = start_shell(engine, UserEventSender(queue), profiles, 0, lists);
    ASSERT_TRUE(started) << started.error();
    // The first star opens the result and the second follows the pointer inside it, which is why
    // the check for an error has to come first.
    auto& s = **started;
    ASSERT_TRUE(s.privacy.proxy);
    EXPECT_EQ(s.privacy.proxy_port, s.privacy.proxy->port);
    EXPECT_EQ(engine.page_setup.proxy_port, s.privacy.proxy->port);
    // 9 is the port given when no proxy runs, so getting it here would mean the fallback was
    // taken.
    EXPECT_NE(s.privacy.proxy->port, 9);
    EXPECT_TRUE(s.errors.lines().empty());
    EXPECT_EQ(s.privacy.list_note, lists.list_note);
    auto json = nlohmann::json::parse(ui_state_json(s));
    EXPECT_EQ(json["dns"]["on"], true);
    EXPECT_EQ(s.privacy.filters->tracker_domains.size(), lists.sets->tracker_domains.size());
    EXPECT_EQ(json["hood"]["listNote"], lists.list_note);
}

TEST_F(StartUp, ProfileNoteCountsTheLeftovers) {
    // No leftover folders are made in this case: the 3 passed in is the number the note repeats.
    auto started = start_shell(engine, UserEventSender(queue), profiles, 3, {}, proxy_starter);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)->views.profile_note.english(), "fresh; 3 leftover folder(s) from earlier runs deleted");
}

TEST_F(StartUp, AnEngineThatCannotMakeAViewEndsTheStart) {
    // Has to be set before start_shell, which makes the views during the call.
    engine.fail_ui = "no web process";
    auto started = start_shell(engine, UserEventSender(queue), profiles, 0, {}, proxy_starter);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no web process");
    // The engine's own words come through unchanged, and kEngineFailure brings the separator, so
    // joining the two gives the full sentence.
    EXPECT_EQ(std::string(kEngineFailure) + started.error(), "Orva could not start the web engine: no web process");
}

TEST_F(StartUp, AProfileFolderThatCannotBeMadeEndsTheStart) {
    // A plain file at this path makes creating a folder beneath it fail even for root, which
    // taking away permissions would not.
    std::filesystem::remove_all(profiles);
    std::ofstream(profiles) << "a file where the folder should be";
    auto started = start_shell(engine, UserEventSender(queue), profiles, 0, {}, proxy_starter);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("profile folder"), std::string::npos);
}

TEST_F(StartUp, QuitDropsTheViewsAndDeletesThisRunsFolders) {
    start();
    // auto makes copies of the paths, so they can still be checked after quit_app has dropped the
    // views and deleted the folders.
    auto ui_folder = state->views.ui_profile_folder.path();
    auto page_folder = state->views.page_profile_folder.path();
    // With a file inside, the folder can only go if its contents are deleted too.
    std::ofstream(page_folder / "cookies.db") << "x";
    quit_app(*state, control);
    EXPECT_TRUE(control.exit);
    EXPECT_EQ(control.exit_code, 0);
    EXPECT_TRUE(engine.window_hidden);
    EXPECT_FALSE(state->views.ui_view);
    EXPECT_FALSE(state->views.page_view);
    auto& log = *engine.log;
    auto hidden = std::find(log.begin(), log.end(), "window.hide");
    auto ui_closed = std::find(log.begin(), log.end(), "ui.closed");
    auto page_closed = std::find(log.begin(), log.end(), "page.closed");
    // The window is hidden before a view closes, and the views close in the reverse of the order
    // in which they were built.
    EXPECT_LT(hidden, ui_closed);
    EXPECT_LT(ui_closed, page_closed);
    EXPECT_FALSE(std::filesystem::exists(ui_folder));
    EXPECT_FALSE(std::filesystem::exists(page_folder));
    EXPECT_FALSE(std::filesystem::exists(profiles));  // empty, so removed
}

TEST_F(StartUp, QuitLeavesAnotherRunsFolderAndTheProfilesFolder) {
    start();
    // Shares the "page" prefix but not this run's marker, so deleting by prefix alone would take
    // it. It also keeps the profiles folder from being empty, and that folder therefore stays.
    std::filesystem::create_directories(profiles / "page-1-2-3");
    quit_app(*state, control);
    EXPECT_TRUE(std::filesystem::exists(profiles / "page-1-2-3"));
}

// The template holds the catalogue placeholder twice and two closing body tags: both placeholders
// are filled, but the sharing script goes in once, before the first tag. In the inserted JSON "</"
// becomes "<\/", which JavaScript reads as the same text but which cannot close the script
// element.
TEST(UiPage, AssemblyEscapesAndPlacesTheSharingScriptOnce) {
    auto page = assemble_ui_page_from({.page_template = "<meta content=\"media-src %MEDIA_ORIGIN%\">"
                                                        "<script>const ES=/*I18N_ES*/{};const S=/*HOME_SITES*/{};"
                                                        "const T=/*I18N_ES*/{};</script>"
                                                        "<p></body></body>",
                                       .catalogue = R"({"a</b":"</script>"})",
                                       .home_sites = R"({"u":"</x"})",
                                       .media_origin = "http://127.0.0.1:9",
                                       .sharing_script = "orva.share=1"});
    EXPECT_EQ(page,
              "<meta content=\"media-src http://127.0.0.1:9\"><script>const ES={\"a<\\/b\":\"<\\/script>\"};"
              "const S={\"u\":\"<\\/x\"};const T={\"a<\\/b\":\"<\\/script>\"};</script><p>"
              "<script>orva.share=1</script></body></body>");
}

TEST(UiPage, TheBuiltInPageHasItsStrictPolicyAndNoPlaceholderLeft) {
    auto page = assemble_ui_page("http://127.0.0.1:4321");
    EXPECT_EQ(page.find("/*I18N_ES*/{}"), std::string::npos);
    EXPECT_EQ(page.find("/*HOME_SITES*/{}"), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
    // Media only from the loopback endpoint of this run.
    EXPECT_EQ(page.find("%MEDIA_ORIGIN%"), std::string::npos);
    EXPECT_NE(page.find("media-src http://127.0.0.1:4321 blob:; connect-src http://127.0.0.1:4321;"),
              std::string::npos);
    // Without the endpoint the policy still parses and allows no other origin.
    EXPECT_NE(assemble_ui_page("").find("media-src 'self' blob:; connect-src 'self';"), std::string::npos);
    // Nothing is fetched from the web: no source, link or style address names one (texts such as the
    // catalogue's examples and the SVG namespace may still say "http://").
    for (std::string_view fetch : {"src=\"http", "href=\"http", "src='http", "href='http", "url(http", "@import"})
        EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
}

// Also covers damaged tables. In the second table below, the entry with "ctrl":"yes" is kept as
// plain x, since a modifier that is not a boolean counts as not held. Entries without a text key
// are dropped, and so is "b", whose value is an object and not an array.
TEST(UiPage, TheWindowForwardsTheKeysOfThePagesTable) {
    // The keys the window has always handed the page while a site has the focus.
    auto keys = browser_keys_of(embedded::browser_keys());
    // Each chord reads ctrl, alt, key, so the first is Ctrl+L and the third Alt+ArrowLeft.
    std::vector<KeyChord> expected{{true, false, "l"},          {false, false, "F6"}, {false, true, "ArrowLeft"},
                                   {false, true, "ArrowRight"}, {false, false, "F5"}, {true, false, "r"},
                                   {true, false, "d"},          {true, false, "+"},   {true, false, "="},
                                   {true, false, "-"},          {true, false, "0"},   {false, false, "Escape"}};
    // Sorting both lists the same way makes the comparison independent of the table's order. All
    // three fields take part, so chords that differ only in a modifier still sort alike in both.
    auto order = [](const KeyChord& a, const KeyChord& b) {
        return std::tie(a.key, a.ctrl, a.alt) < std::tie(b.key, b.ctrl, b.alt);
    };
    std::ranges::sort(keys, order);
    std::ranges::sort(expected, order);
    EXPECT_EQ(keys, expected);

    // An entry that does not read is left out, the rest kept.
    EXPECT_EQ(browser_keys_of(R"({"a":[{"key":"x","ctrl":"yes"},{"ctrl":true},{"key":1},3],"b":{"key":"y"},)"
                              R"("c":[{"key":"z","alt":true,"ctrl":false}]})"),
              (std::vector<KeyChord>{{false, false, "x"}, {false, true, "z"}}));
    // Text that is not JSON, and JSON whose top level is an array, both give an empty list and not
    // an exception.
    EXPECT_TRUE(browser_keys_of("[").empty());
    EXPECT_TRUE(browser_keys_of(R"([{"key":"x"}])").empty());
}

TEST(UiPage, TheWindowTakesThePagesBackground) {
    // The default look's background, which the window has always shown behind the views.
    EXPECT_EQ(page_window_colour(assemble_ui_page("")), "#0f172a");
    struct Case {
        std::string_view page, colour;
    };
    // Only --bg inside the :root rule counts, as # with three or six hex digits, trimmed of spaces
    // and with its letter case kept. --bar must not match, a colour name or a stray g gives an
    // empty result, and an unfinished second :root does no harm.
    const Case cases[] = {
        {":root { --bar: #111c33; --bg:  #AbC123 ; }", "#AbC123"},
        {":root{--bg:#fff}", "#fff"},
        {":root { --bar: #111; } [data-look] { --bg: #222; }", ""},
        {":root { --bg: red; }", ""},
        {":root { --bg: #12345g; }", ""},
        {":root { --bg: #000; } body { color: x; }} :root {", "#000"},
        {"no rule", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(page_window_colour(c.page), c.colour) << c.page;
}

}  // namespace
}  // namespace orva::desktop::test
