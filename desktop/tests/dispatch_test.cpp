/*
 * Sends UI commands to a running shell and checks the effects: scripts pushed to the UI view, the
 * page view's address and bounds, the error lines and the shell's state. The fixture starts the
 * shell and drops its startup scripts. Most tests then call ready(), because the first accepted
 * "ready" fixes the source that later messages must come from. A test then sends a message and
 * reads the fake engine, whose script list is drained by each new_ui_scripts() call, so a count
 * covers only what was sent since the last one.
 */
#include "commands/dispatch.hpp"

#include "privacy/local_guard.hpp"
#include "support/shell_fixture.hpp"
#include "app/addresses.hpp"

namespace orva::desktop::test {
namespace {

class Dispatch : public ShellTest {
protected:
    // The scripts of the start itself are taken and thrown away, so a test's first
    // new_ui_scripts() holds only what its own messages caused.
    void SetUp() override {
        ShellTest::SetUp();
        start();
        new_ui_scripts();
    }
    // Registers the UI source, then empties both the scripts and the engine log. Without the
    // clear, a search of the log could find an entry left by the start.
    void ready() {
        message("ready");
        new_ui_scripts();
        engine.log->clear();
    }
    std::size_t error_count() const { return state->errors.lines().size(); }
    // Needs at least one error line, as back() has nothing to return on an empty list.
    std::string last_error() const { return state->errors.lines().back(); }
    // Looks at the prefix only, so the state carried by a push is not compared.
    static bool is_push(const std::string& script) { return script.starts_with("orva.set("); }
};

TEST_F(Dispatch, ReadyPushesOpensHomeAndPushesAgain) {
    message("ready");
    auto scripts = new_ui_scripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_TRUE(is_push(scripts[0]));
    // Home is opened between two pushes: the UI has the state before it shows the panel and gets
    // it again afterwards.
    EXPECT_EQ(scripts[1], "orva.open(\"home\")");
    EXPECT_TRUE(is_push(scripts[2]));
    EXPECT_EQ(state->views.ui_source, "about:blank");
    message("ready");  // again from the same source: same effect
    EXPECT_EQ(new_ui_scripts().size(), 3u);
}

// Until a "ready" arrives ui_source holds no value, so no source can match. The refused "nav"
// costs one error line and leaves the UI, the page and the source untouched.
TEST_F(Dispatch, TheFirstMessageMustBeReady) {
    auto before = error_count();
    message("nav", "example.com");
    EXPECT_EQ(error_count(), before + 1);
    EXPECT_EQ(last_error(), "ignored a UI message from an unexpected source");
    EXPECT_TRUE(new_ui_scripts().empty());  // nothing pushed
    EXPECT_EQ(engine.page->uri, "about:blank");
    EXPECT_FALSE(state->views.ui_source);
    message("ready");
    EXPECT_EQ(state->views.ui_source, "about:blank");
}

// The source is checked before the command is looked at, so a foreign "ready" cannot take over the
// registered source. Both messages are refused, hence before + 2.
TEST_F(Dispatch, OtherSourcesAreDroppedEvenWithReady) {
    message("ready", "", "about:blank");
    new_ui_scripts();
    auto before = error_count();
    message("nav", "example.com", "https://evil.example/");
    message("ready", "", "https://evil.example/");
    EXPECT_EQ(error_count(), before + 2);
    EXPECT_EQ(last_error(), "ignored a UI message from an unexpected source");
    EXPECT_TRUE(new_ui_scripts().empty());
    EXPECT_EQ(state->views.ui_source, "about:blank");
    EXPECT_EQ(engine.page->uri, "about:blank");
}

TEST_F(Dispatch, ATextWithoutNulIsAllCommandWithAnEmptySource) {
    // Called directly because message() adds a source. The empty source is remembered as a value,
    // which is different from having none, so the next text without a source matches it and
    // navigates.
    dispatch_ui_message(*state, "ready", "", control);
    EXPECT_EQ(state->views.ui_source, "");
    dispatch_ui_message(*state, "nav", "example.com", control);
    EXPECT_EQ(engine.page->uri, "https://example.com");
    auto before = error_count();
    message("blank");  // now a source that is not empty is the unexpected one
    EXPECT_EQ(error_count(), before + 1);
}

TEST_F(Dispatch, UnknownCommandsAreNotedAndPushedButSharingOnesAreSilent) {
    ready();
    auto before = error_count();
    // Near misses of real commands: a trailing space, capitals, nothing at all, a trailing
    // newline. Names are compared exactly, with no trimming or case folding.
    for (auto command : {"bookmark ", "READY", "", "nav\n", "unheard-of"}) {
        message(command);
        EXPECT_EQ(last_error(), "unknown UI command") << command;
        auto scripts = new_ui_scripts();
        ASSERT_EQ(scripts.size(), 1u) << command;
        EXPECT_TRUE(is_push(scripts[0]));
    }
    // The error list stops growing at 20 lines. Starting from 17, five unknown commands leave 20
    // lines and not 22, so the expected count is capped too.
    EXPECT_EQ(error_count(), std::min<std::size_t>(before + 5, 20));
    auto after = error_count();
    // The "share-" prefix alone decides the silence: an unknown name after it, or no name, adds no
    // error line and causes no push.
    message("share-unknown");
    message("share-");
    EXPECT_EQ(error_count(), after);
    EXPECT_TRUE(new_ui_scripts().empty());
}

TEST_F(Dispatch, NavTurnsTypedTextIntoAnAddress) {
    ready();
    struct Case {
        std::string typed, loaded;
    } cases[] = {{"example.com", "https://example.com"},
                 {"http://example.com/x", "https://example.com/x"},
                 {"localhost:8080", "http://localhost:8080"},
                 {"http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
                 {"http://127.0.0.1:80@evil.com/", "https://127.0.0.1:80@evil.com/"},
                 {"what is orva", std::string(kSearchAddress) + "what+is+orva"}};
    for (const auto& c : cases) {
        message("nav", c.typed);
        EXPECT_EQ(engine.page->uri, c.loaded) << c.typed;
        EXPECT_TRUE(is_push(new_ui_scripts().back()));
    }
    message("blank");
    EXPECT_EQ(engine.page->uri, "about:blank");
    // A typed local address is the one local host a navigation may open.
    message("nav", "localhost:3000");
    EXPECT_TRUE(core::local_navigation_allowed(state->privacy.local_rule, "localhost"));
    message("nav", "example.com");
    // The permission belongs to the last typed address only: typing example.com takes it away from
    // localhost again.
    EXPECT_FALSE(core::local_navigation_allowed(state->privacy.local_rule, "localhost"));
}

TEST_F(Dispatch, PageScriptsBackForwardAndReload) {
    ready();
    message("fwd");
    ASSERT_EQ(engine.page->scripts.size(), 1u);
    EXPECT_EQ(engine.page->scripts.back().script, "history.forward()");
    message("reload");
    // Reload goes through the view's own call and not through a page script, so it shows in the
    // engine log and the script count stays at one.
    EXPECT_NE(std::find(engine.log->begin(), engine.log->end(), "page.reload"), engine.log->end());

    message("back");
    ASSERT_EQ(engine.page->scripts.size(), 2u);
    // One recorded script is answered twice to try both outcomes. The results are JSON, so the
    // quotes belong to the text. "back" means the page has already moved and posts nothing; "home"
    // means there was no history and posts ShowHome.
    auto& back = engine.page->scripts.back();
    EXPECT_EQ(back.script, "(function(){if(history.length>1){history.back();return'back'}return'home'})()");
    back.done({true, "\"back\""});
    EXPECT_TRUE(posted().empty());
    back.done({true, "\"home\""});
    auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::ShowHome>(events[0]));
}

TEST_F(Dispatch, OverlayLaysOutAndGivesFocusBack) {
    ready();
    message("overlay", "0");
    EXPECT_FALSE(state->views.overlay);
    EXPECT_TRUE(engine.page->visible);
    // Without an overlay the UI is a strip 56 high above a visible page. With one it covers the
    // whole 1240 by 820 window and the page is hidden.
    EXPECT_EQ(engine.ui->bounds, (ViewRect{0, 0, 1240, 56}));
    // The log entry of a script run in the UI starts with these letters. Being last, the push is
    // made after the layout and the focus change.
    EXPECT_EQ(engine.log->back().substr(0, 4), "ui.r");  // the push comes last
    EXPECT_NE(std::find(engine.log->begin(), engine.log->end(), "page.focus"), engine.log->end());
    message("overlay", "1");
    EXPECT_TRUE(state->views.overlay);
    EXPECT_FALSE(engine.page->visible);
    EXPECT_EQ(engine.ui->bounds, (ViewRect{0, 0, 1240, 820}));
    message("overlay", "yes");  // only "1" is on
    EXPECT_FALSE(state->views.overlay);
}

// Local rights take two steps, a typed local host and then a committed page on that same host.
// Opening home must undo both, or a later load of the page would get its rights back.
TEST_F(Dispatch, GoingHomeEndsATypedLocalPagesRights) {
    ready();
    core::remember_typed_local_host(state->privacy.local_rule, "http://192.168.1.1/");
    core::note_committed_page(state->privacy.local_rule, "192.168.1.1");
    message("overlay", "1");  // another panel leaves the page its rights
    EXPECT_TRUE(state->privacy.local_rule.local_targets_allowed->load());
    // "home" turns the overlay on just as "1" does, and also withdraws the local rights.
    message("overlay", "home");
    EXPECT_TRUE(state->views.overlay);
    EXPECT_FALSE(engine.page->visible);
    EXPECT_FALSE(state->privacy.local_rule.local_targets_allowed->load());
    // Its reload is no longer the typed page.
    core::note_committed_page(state->privacy.local_rule, "192.168.1.1");
    EXPECT_FALSE(state->privacy.local_rule.local_targets_allowed->load());
}

TEST_F(Dispatch, CaptureBlockingIsRefusedOnThisDesktop) {
    ready();
    message("capture", "1");
    // The refused request leaves the setting off, so the state never claims a block that is not in
    // force.
    EXPECT_FALSE(state->visit.capture_blocked);
    EXPECT_EQ(last_error(),
              "could not change screen-capture blocking (this desktop cannot keep a window out of screen capture)");
    auto before = error_count();
    message("capture", "0");  // already off: nothing to do
    EXPECT_EQ(error_count(), before);
}

TEST_F(Dispatch, LetterboxStayAndNotices) {
    ready();
    message("overlay", "0");
    message("letterbox", "0");
    EXPECT_FALSE(state->privacy.letterbox_on);
    // With letterboxing off the page fills everything under the strip: 820 - 56 = 764 high.
    EXPECT_EQ(engine.page->bounds, (ViewRect{0, 56, 1240, 764}));
    message("letterbox", "1");
    // With it on, the page shrinks to 1200 by 700 and is centred across the window: (1240 - 1200)
    // / 2 = 20 on the left. The top stays at 56, against the strip.
    EXPECT_EQ(engine.page->bounds, (ViewRect{20, 56, 1200, 700}));
    state->exit_after_close = true;
    message("stay");
    // "stay" calls off an exit that was waiting for the close.
    EXPECT_FALSE(state->exit_after_close);
    state->privacy.phish_host = "bad.example";
    state->notice = "a notice";
    message("phish-ok");
    message("notice-ok");
    EXPECT_FALSE(state->privacy.phish_host);
    EXPECT_FALSE(state->notice);
}

TEST_F(Dispatch, GoWithoutASessionResetsAndReloadsTheUiPage) {
    ready();
    state->visit.url = "https://example.com/";
    state->visit.title = "Example";
    // Both values are read first, because "go" moves the generation on by one and draws a new
    // media token.
    auto generation = state->phone.link_generation;
    auto token = state->visit.media_token;
    message("go");
    EXPECT_EQ(state->phone.link_generation, generation + 1);
    EXPECT_NE(state->visit.media_token, token);
    EXPECT_EQ(state->visit.url, "about:blank");
    EXPECT_EQ(state->visit.title, "");
    EXPECT_EQ(engine.page->uri, "about:blank");
    auto scripts = new_ui_scripts();
    ASSERT_GE(scripts.size(), 2u);
    // The reset must be the first script, ahead of whatever else is sent to the UI.
    EXPECT_EQ(scripts[0], "orva.reset()");
    EXPECT_TRUE(state->views.ui_reload_allowed->load());  // consumed by the ui view's gate when it loads
    EXPECT_FALSE(control.exit);

    // The local-network rule and the page host forget the visit.
    core::remember_typed_local_host(state->privacy.local_rule, "http://127.0.0.1:8080/");
    // Typing the host and then navigating to it sets up local rights, so the checks after "go"
    // show a real change and not a state that was empty anyway.
    core::note_top_level_navigation(state->privacy.local_rule, "127.0.0.1");
    state->privacy.page_host->host = "127.0.0.1";
    message("go");
    EXPECT_FALSE(state->privacy.local_rule.local_targets_allowed->load());
    EXPECT_FALSE(core::local_navigation_allowed(state->privacy.local_rule, "127.0.0.1"));
    EXPECT_EQ(state->privacy.page_host->host, "");

    // The same command now ends the program: with the flag set, "go" asks the main loop to exit
    // and releases the UI view, where the earlier calls only reset.
    state->exit_after_close = true;
    message("go");
    EXPECT_TRUE(control.exit);
    EXPECT_FALSE(state->views.ui_view);
}

}  // namespace
}  // namespace orva::desktop::test
