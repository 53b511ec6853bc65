// The settings commands on the fake engine: what each changes in the shell, what it writes to the
// Wallet and when, and what the page is told.
#include "commands/settings_commands.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "support/wallet_fixture.hpp"
#include "visit/wallet_items.hpp"

namespace orva::desktop::test {
namespace {

/// "wallet/notes" as the phone sends it, with one note.
core::Bytes notes_item(std::string_view title, std::string_view body) {
    // The write order is the format: the tag, a u32 of 1, the title before the body, then a u64.
    // The notes test reads the title back as "t" and the body as "b", so swapping the two here
    // would swap them there.
    core::Bytes out;
    core::put_text(out, "ORNT1");
    core::put_u32(out, 1);
    for (auto text : {title, body}) core::put_bytes16(out, core::as_bytes(text));
    core::put_u64(out, 1);
    return out;
}

// Tests start with the Wallet closed and call open_wallet() when a command should reach it. A
// command goes in through message(); its effect is read from state, from writer.puts, from
// ui_state() and from toasts(). Tests that compare toasts exactly first drop the earlier ones with
// a bare toasts() call.
class SettingsCommands : public WalletShellTest {
protected:
    // Sets the two fields by hand, with no phone behind them. They are separate conditions: the
    // notes test keeps wallet_ready true while the link is Lost.
    void open_wallet() {
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
    }
    /// The zoom calls the views received since the last look, as "<view>.zoom <factor>".
    std::vector<std::string> new_zooms() {
        // The cursor seen_log moves past every line, zoom call or not, so each line is looked at
        // once. A call whose result is dropped therefore sets a new starting point.
        std::vector<std::string> out;
        const auto& log = *engine.log;
        for (; seen_log < log.size(); ++seen_log)
            if (log[seen_log].find(".zoom ") != std::string::npos) out.push_back(log[seen_log]);
        return out;
    }
    // Changes only the address that "sensitive-add" reads; no page is loaded.
    void show_page(std::string url) { state->visit.url = std::move(url); }
    // The list this visit holds, while stored_sites() decodes the list one write carried.
    // Comparing both shows whether memory and Wallet agree.
    std::vector<std::string> sensitive() { return sensitive_hosts(*state->privacy.sensitive_sites); }
    core::SensitiveSites stored_sites(std::size_t put) {
        return core::decode_sensitive_sites(writer.puts.at(put).payload).value();
    }

    // Index of the first log line not yet looked at. It only grows, and starts at 0 for each test
    // because GoogleTest builds a new fixture object every time.
    std::size_t seen_log = 0;
};

TEST_F(SettingsCommands, LookTakesOnlyTheFiveNamesAndWritesTheName) {
    open_wallet();
    // Names are matched exactly: a capital, a trailing space, an empty argument, an unknown word
    // and two names joined by a bar each leave the look at "orva".
    for (std::string bad : {"Sand", "sand ", "", "dark", "orva|sand"}) {
        message("look", bad);
        EXPECT_EQ(state->visit.look, "orva") << bad;
    }
    // One check after the loop is enough, because writer.puts gathers the writes of all the rows.
    EXPECT_TRUE(writer.puts.empty());

    message("look", "banded");
    EXPECT_EQ(state->visit.look, "banded");
    EXPECT_EQ(ui_state()["look"], "banded");
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "wallet/theme");
    EXPECT_EQ(writer.puts[0].item_class, 1);
    EXPECT_EQ(writer.puts[0].item_id, 0u);
    // The payload is the bare name, with no tag or length around it.
    EXPECT_EQ(std::string(writer.puts[0].payload.begin(), writer.puts[0].payload.end()), "banded");

    // Until the phone names the new item, a second look holds for this visit only: a second
    // write with id 0 would make a second item.
    message("look", "ember");
    EXPECT_EQ(state->visit.look, "ember");
    EXPECT_EQ(writer.puts.size(), 1u);
    // Answers the first write by giving its item the id 41. The next write has to carry 41, so
    // that it changes that item instead of making another.
    writer.acknowledge(*state, 1, 41);
    message("look", "contrast");
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 41u);
    // The look that was held back brought no toast either: the page is not told that "ember" stays
    // out of the Wallet.
    EXPECT_TRUE(toasts().empty());
}

// A look is taken without a Wallet, silently. The session settings behave the other way and are
// refused with a toast.
TEST_F(SettingsCommands, LookWithTheWalletClosedChangesThisVisitOnly) {
    message("look", "sand");
    EXPECT_EQ(state->visit.look, "sand");
    EXPECT_TRUE(writer.puts.empty());
    EXPECT_TRUE(toasts().empty());
}

TEST_F(SettingsCommands, DisplayTakesTheKnownPartsAndKeepsTheRest) {
    // The argument is "<language>|<zoom>" and each half is judged alone; a half that is not known
    // keeps its present value. So "xx|125" gives English at 125, and "es|110" gives Spanish still
    // at 100. In "es|125|" the second half is "125|", which is no number. 65661 is 65536 + 125, so
    // it would pass as 125 if it were cut to 16 bits before the check.
    struct Case {
        std::string argument;
        std::uint8_t language;
        std::uint16_t zoom;
    };
    // Each row starts from English at 100 %.
    const std::vector<Case> cases = {
        {"xx|125", 0, 125}, {"es|110", 1, 100}, {"es", 1, 100},      {"es|+150", 1, 150}, {"en|200", 0, 200},
        {"|175", 0, 175},   {"es|", 1, 100},    {"es|125|", 1, 100}, {"EN|125", 0, 125},  {"es|65661", 1, 100},
    };
    open_wallet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // Without the reset a row would start from the values the row before it left, and a kept
        // half could not be told from a taken one.
        state->visit.display_settings.reset();
        // With a known id each row can write at once. An item still at id 0 is held back after its
        // first write, as the look test shows.
        state->visit.items.id(WalletItem::Display) = 7;
        writer.puts.clear();
        message("display", c.argument);
        // An ASSERT, because the next lines dereference the optional.
        ASSERT_TRUE(state->visit.display_settings);
        EXPECT_EQ(state->visit.display_settings->language, c.language);
        EXPECT_EQ(state->visit.display_settings->text_size, c.zoom);
        // Every row has at least one known half, so every row writes exactly once, even where the
        // other half was ignored.
        ASSERT_EQ(writer.puts.size(), 1u);
        EXPECT_EQ(writer.puts[0].name, "wallet/display");
        EXPECT_EQ(writer.puts[0].item_id, 7u);
        EXPECT_EQ(writer.puts[0].item_class, 1);
        // The record carries both settings, the kept one too. The zoom is text_size in the visit
        // and zoom_percent in the record, with the same number in both.
        auto stored = core::decode_display_settings(writer.puts[0].payload).value();
        EXPECT_EQ(stored.language, c.language);
        EXPECT_EQ(stored.zoom_percent, c.zoom);
        auto ui = ui_state();
        EXPECT_EQ(ui["display"]["lang"], c.language == 1 ? "es" : "en");
        EXPECT_EQ(ui["display"]["size"], c.zoom);
    }
}

TEST_F(SettingsCommands, DisplayZoomsBothViewsAndWithTheWalletClosedWritesNothing) {
    // Drops the zoom calls made during set-up, so the comparison below sees only those of the
    // command.
    new_zooms();
    message("display", "es|150");
    // The factor is the percentage over 100: 150 becomes 1.500000. Both views must follow, the
    // shell's own first and then the page.
    EXPECT_EQ(new_zooms(), (std::vector<std::string>{"ui.zoom 1.500000", "page.zoom 1.500000"}));
    EXPECT_TRUE(writer.puts.empty());
    // The next change starts from what this visit holds.
    message("display", "xx|200");
    // "xx" is unknown, so the language stays 1 from the first command. That shows the visit keeps
    // the setting although nothing was written.
    EXPECT_EQ(state->visit.display_settings->language, 1);
    EXPECT_EQ(new_zooms(), (std::vector<std::string>{"ui.zoom 2.000000", "page.zoom 2.000000"}));
}

// The keys write the same "wallet/display" item as the display command. One step in goes from 100
// to 125, the next to 150.
TEST_F(SettingsCommands, TheZoomKeysKeepTheirZoomInTheWallet) {
    open_wallet();
    message("zoom", "in");
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "wallet/display");
    EXPECT_EQ(core::decode_display_settings(writer.puts[0].payload)->zoom_percent, 125);
    // Without this answer the item would still have id 0 and the second key press could not write.
    writer.acknowledge(*state, 1, 9);
    message("zoom", "in");
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 9u);
    EXPECT_EQ(core::decode_display_settings(writer.puts[1].payload)->zoom_percent, 150);

    // The next visit opens at the zoom the Wallet keeps.
    auto kept = writer.puts[1].payload;
    writer.acknowledge(*state, 2, 9);
    // Emptying the settings and dropping the zooms logged so far imitates a new visit. The saved
    // payload then comes in as if the phone had sent it, so 150 can only come from those bytes.
    state->visit.display_settings.reset();
    new_zooms();
    apply_arrived_item(*state, "wallet/display", kept, 0, 9, 1);
    EXPECT_EQ(state->visit.display_settings->text_size, 150);
    EXPECT_EQ(new_zooms(), (std::vector<std::string>{"ui.zoom 1.500000", "page.zoom 1.500000"}));
}

TEST_F(SettingsCommands, IdleMinutesAndEggHoursTakeOnlyTheirChoices) {
    // idle and eggs are the values expected after the command. One leading plus is accepted, so
    // "+60" gives 60, but a space, a minus or a second plus is not. Two rows guard the narrow
    // types: 65541 is 65536 + 5 and would become 5 in 16 bits, and 257 would become 1 in 8 bits.
    struct Case {
        std::string command, argument;
        std::uint16_t idle;
        std::uint8_t eggs;
    };
    // Each row starts from 15 minutes and 24 hours.
    const std::vector<Case> cases = {
        {"idle-minutes", "30", 30, 24}, {"idle-minutes", "+60", 60, 24},   {"idle-minutes", "10", 15, 24},
        {"idle-minutes", " 5", 15, 24}, {"idle-minutes", "65541", 15, 24}, {"idle-minutes", "", 15, 24},
        {"egg-hours", "+24", 15, 24},   {"egg-hours", "72", 15, 72},       {"egg-hours", "12", 15, 24},
        {"egg-hours", "257", 15, 24},   {"egg-hours", "-1", 15, 24},       {"egg-hours", "++1", 15, 24},
    };
    open_wallet();
    state->visit.items.id(WalletItem::Session) = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.argument);
        state->visit.idle_minutes = 15;
        state->visit.egg_hours = 24;
        writer.puts.clear();
        message(c.command, c.argument);
        EXPECT_EQ(state->visit.idle_minutes, c.idle);
        EXPECT_EQ(state->visit.egg_hours, c.eggs);
        // "+24" is accepted but equals the starting value, so the numbers alone would not show it.
        // Choosing the present value again still writes the item.
        bool taken = c.argument == "+24" || c.idle != 15 || c.eggs != 24;
        ASSERT_EQ(writer.puts.size(), taken ? 1u : 0u);
        if (taken) {
            EXPECT_EQ(writer.puts[0].name, "wallet/session");
            EXPECT_EQ(writer.puts[0].item_class, 1);
            auto stored = core::decode_session_settings(writer.puts[0].payload).value();
            // Both settings share one record, so changing one has to write the other back
            // unchanged.
            EXPECT_EQ(stored.idle_minutes, c.idle);
            EXPECT_EQ(stored.egg_hours, c.eggs);
        }
        auto ui = ui_state();
        EXPECT_EQ(ui["session"]["idle"], c.idle);
        EXPECT_EQ(ui["session"]["eggs"], c.eggs);
        // A value that is not among the choices is dropped silently; the toast is kept for a
        // Wallet that cannot take the change.
        EXPECT_TRUE(toasts().empty());
    }
}

// Here the write comes first and the visit changes only once it is recorded. Look and display
// change the visit in any case.
TEST_F(SettingsCommands, SessionSettingsChangeOnlyWhenTheWriteIsRecorded) {
    const std::string closed = "Open your Wallet to change this (or try again in a moment).";
    // The Wallet closed.
    message("idle-minutes", "30");
    EXPECT_EQ(toasts(), std::vector<std::string>{closed});
    EXPECT_EQ(state->visit.idle_minutes, 15);
    EXPECT_TRUE(writer.puts.empty());

    // Open, but the write routine takes nothing.
    open_wallet();
    // With no route the writer records nothing, and the setting must stay at 24 although the
    // Wallet is open.
    writer.route.reset();
    message("egg-hours", "6");
    EXPECT_EQ(state->visit.egg_hours, 24);

    // The first write marks the item's creation; until the phone names it, a second change waits.
    writer.route = WriteRoute::Sent;
    message("egg-hours", "6");
    EXPECT_EQ(state->visit.egg_hours, 6);
    // Index 0 also shows that the two attempts before this one left no write behind.
    EXPECT_EQ(writer.puts.at(0).item_id, 0u);
    message("idle-minutes", "60");
    EXPECT_EQ(toasts(), std::vector<std::string>{closed});
    // Idle time stays at 15 while the egg hours are already 6: the refused change touches nothing.
    EXPECT_EQ(state->visit.idle_minutes, 15);
    // Naming the item ends the wait, and the same command that was just refused now goes through.
    writer.acknowledge(*state, 1, 12);
    message("idle-minutes", "60");
    EXPECT_EQ(state->visit.idle_minutes, 60);
    EXPECT_EQ(writer.puts.back().item_id, 12u);
    // The change keeps the other setting as it is now.
    EXPECT_EQ(core::decode_session_settings(writer.puts.back().payload)->egg_hours, 6);
}

TEST_F(SettingsCommands, SensitiveAddMarksTheSiteOfTheSecurePageShown) {
    struct Case {
        std::string url;
        std::vector<std::string> before;
        std::optional<std::string> added;  // none: nothing written, nothing shown
    };
    const std::vector<Case> cases = {
        {"https://www.bank.example/login", {}, "bank.example"},
        {"https://bank.example/", {"other.example"}, "bank.example"},
        {"https://www.www.example/", {}, "www.example"},
        {"https://mail.bank.example/inbox", {"bank.example"}, std::nullopt},
        {"https://bank.example/", {"bank.example"}, std::nullopt},
        {"https://www.bank.example/", {"bank.example"}, std::nullopt},
        {"http://bank.example/", {}, std::nullopt},
        {"about:blank", {}, std::nullopt},
        {"https://", {}, std::nullopt},
        {"https://www./", {}, std::nullopt},
    };
    open_wallet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        replace_sensitive_hosts(*state->privacy.sensitive_sites, c.before);
        state->visit.items.id(WalletItem::Sensitive) = 3;
        writer.puts.clear();
        toasts();
        show_page(c.url);
        message("sensitive-add");
        // These rows are refused without a word: list, Wallet and toasts all stay as they were.
        if (!c.added) {
            EXPECT_EQ(sensitive(), c.before);
            EXPECT_TRUE(writer.puts.empty());
            EXPECT_TRUE(toasts().empty());
            continue;
        }
        // The new site goes to the end and the earlier order is kept: {"other.example"} becomes
        // {"other.example", "bank.example"}.
        auto expected = c.before;
        expected.push_back(*c.added);
        EXPECT_EQ(sensitive(), expected);
        ASSERT_EQ(writer.puts.size(), 1u);
        EXPECT_EQ(writer.puts[0].name, "wallet/sensitive");
        // This list goes out with item class 0, while look, display and session go out with 1.
        EXPECT_EQ(writer.puts[0].item_class, 0);
        EXPECT_EQ(writer.puts[0].item_id, 3u);
        // Each write carries the whole list, not just the site that was added.
        EXPECT_EQ(stored_sites(0), expected);
        EXPECT_EQ(toasts(), std::vector<std::string>{*c.added + " is now sensitive: from the next page on, your "
                                                                "phone must confirm before it opens."});
        auto hood = ui_state()["hood"];
        EXPECT_EQ(hood["sensitive"], expected);
        // The page on show is marked at once, although the toast says the phone is asked only from
        // the next page on.
        EXPECT_EQ(hood["siteSensitive"], true);
    }
}

TEST_F(SettingsCommands, SensitiveAddIsRefusedUntilTheWalletCanTakeIt) {
    const std::string closed = "Open your Wallet to mark sensitive sites.";
    show_page("https://bank.example/");
    message("sensitive-add");
    EXPECT_EQ(toasts(), std::vector<std::string>{closed});
    // With the Wallet closed an addition is refused outright and does not even hold for this
    // visit.
    EXPECT_TRUE(sensitive().empty());

    // A first write waiting for its id holds back the next addition.
    open_wallet();
    message("sensitive-add");
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].item_id, 0u);
    // Drops the toast of the successful first addition, so that the next check sees the refusal
    // alone.
    toasts();
    show_page("https://shop.example/");
    message("sensitive-add");
    EXPECT_EQ(toasts(), std::vector<std::string>{closed});
    EXPECT_EQ(sensitive(), std::vector<std::string>{"bank.example"});
    EXPECT_EQ(writer.puts.size(), 1u);
}

TEST_F(SettingsCommands, SensitiveAddSaysWhatHappenedWhenTheChangeIsNotRecorded) {
    open_wallet();
    // A full list: the record refuses the 1001st site, and nothing is changed or claimed.
    core::SensitiveSites full;
    // The names are all different and none covers bank.example, so the addition cannot pass as
    // already listed and has to meet the limit.
    for (int i = 0; i < 1000; ++i) full.push_back("site" + std::to_string(i) + ".example");
    replace_sensitive_hosts(*state->privacy.sensitive_sites, full);
    state->visit.items.id(WalletItem::Sensitive) = 3;
    show_page("https://bank.example/");
    message("sensitive-add");
    auto shown = toasts();
    ASSERT_EQ(shown.size(), 1u);
    // Only the beginning is compared, because the reason follows it.
    EXPECT_TRUE(shown[0].starts_with("bank.example was not marked sensitive: ")) << shown[0];
    EXPECT_EQ(shown[0].find("is now sensitive"), std::string::npos);
    EXPECT_EQ(sensitive().size(), 1000u);
    EXPECT_TRUE(writer.puts.empty());
    // Unlike the silent refusals above, this one is also reported as an error.
    EXPECT_FALSE(no_new_errors());

    // The write routine records nothing: the site is held back for this visit, and the toast
    // says it is not in the Wallet.
    replace_sensitive_hosts(*state->privacy.sensitive_sites, {});
    // The list is empty again, so the record can be built and only the write is refused. In this
    // case the site stays in the visit's list.
    writer.route.reset();
    message("sensitive-add");
    EXPECT_EQ(toasts(), std::vector<std::string>{
                            "bank.example is sensitive for this visit only: your Wallet did not take the change."});
    EXPECT_EQ(sensitive(), std::vector<std::string>{"bank.example"});
}

TEST_F(SettingsCommands, SensitiveRemoveWritesTheListWithoutTheSite) {
    open_wallet();
    // a.example is listed twice on purpose: removing it must take out both copies, or the site
    // would stay sensitive.
    replace_sensitive_hosts(*state->privacy.sensitive_sites, {"a.example", "b.example", "a.example"});
    state->visit.items.id(WalletItem::Sensitive) = 3;
    // The name must match exactly; another case, a trailing space or an empty argument removes
    // nothing and writes nothing.
    for (std::string absent : {"c.example", "A.example", "a.example ", ""}) message("sensitive-remove", absent);
    EXPECT_TRUE(writer.puts.empty());

    message("sensitive-remove", "a.example");
    EXPECT_EQ(sensitive(), std::vector<std::string>{"b.example"});
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].item_id, 3u);
    EXPECT_EQ(writer.puts[0].item_class, 0);
    EXPECT_EQ(stored_sites(0), std::vector<std::string>{"b.example"});
    EXPECT_EQ(ui_state()["hood"]["sensitive"], std::vector<std::string>{"b.example"});
    // A removal that works is silent, while an addition is announced.
    EXPECT_TRUE(toasts().empty());
}

TEST_F(SettingsCommands, SensitiveRemoveWaitsForTheFirstWriteAsAddingDoes) {
    open_wallet();
    replace_sensitive_hosts(*state->privacy.sensitive_sites, {"a.example"});
    show_page("https://b.example/");
    message("sensitive-add");
    ASSERT_EQ(writer.puts.size(), 1u);
    toasts();

    // A removal now would write a second item with id 0.
    message("sensitive-remove", "a.example");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet to change this (or try again in a moment)."});
    // The refused removal leaves both sites in place, so the visit's list still matches the one
    // the first write carried.
    EXPECT_EQ(sensitive(), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(writer.puts.size(), 1u);

    writer.acknowledge(*state, 1, 44);
    message("sensitive-remove", "a.example");
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 44u);
    // The second write is built from the list as it is now: a.example is gone and b.example, added
    // in between, is kept.
    EXPECT_EQ(stored_sites(1), std::vector<std::string>{"b.example"});
}

// Removing needs no open Wallet, unlike adding: the site leaves this visit's list and no toast
// appears.
TEST_F(SettingsCommands, SensitiveRemoveWithTheWalletClosedChangesThisVisitsList) {
    replace_sensitive_hosts(*state->privacy.sensitive_sites, {"a.example", "b.example"});
    writer.route.reset();  // the write routine records nothing without a Wallet
    message("sensitive-remove", "b.example");
    EXPECT_EQ(sensitive(), std::vector<std::string>{"a.example"});
    EXPECT_TRUE(toasts().empty());
}

TEST_F(SettingsCommands, NotesAreShownFromThePhoneAndForgottenWhenHidden) {
    // The link lost: nothing is asked, and the panel shows an empty list.
    state->visit.link_state = LinkState::Lost;
    state->visit.wallet_ready = true;
    // Wallet ready and item known: the lost link alone is what stops the request.
    state->visit.items.id(WalletItem::Notes) = 8;
    message("notes-show", "1");
    auto notes = ui_state()["notes"];
    EXPECT_EQ(notes["on"], true);
    EXPECT_TRUE(notes["list"].empty());

    // The phone's notes arrive while the panel is shown; nothing is ever written.
    auto bytes = notes_item("Keys", "<b>not markup</b>");
    apply_arrived_item(*state, "wallet/notes", bytes, 1, 8, 1);
    notes = ui_state()["notes"];
    ASSERT_EQ(notes["list"].size(), 1u);
    EXPECT_EQ(notes["list"][0]["t"], "Keys");
    // The text reaches the page's state unchanged, tags included, as plain data.
    EXPECT_EQ(notes["list"][0]["b"], "<b>not markup</b>");

    message("notes-show", "0");
    // Hiding empties the shell's own copy too, not only the list the page is given.
    EXPECT_TRUE(state->visit.items.notes.empty());
    notes = ui_state()["notes"];
    EXPECT_EQ(notes["on"], false);
    EXPECT_TRUE(notes["list"].empty());
    // Notes pushed while hidden stay on the phone.
    apply_arrived_item(*state, "wallet/notes", bytes, 0, 8, 1);
    EXPECT_TRUE(state->visit.items.notes.empty());
    EXPECT_TRUE(writer.puts.empty());
}

}  // namespace
}  // namespace orva::desktop::test
