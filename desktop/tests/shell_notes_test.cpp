// The shell's plain-English notes (who the link is with, the page profile, the tracker list) read
// back as the shell's texts, so that the page shows them in Spanish: every note the shell really
// writes is found, with its values, and nothing else is taken for one.
#include "ui_text/shell_notes.hpp"

#include <nlohmann/json.hpp>

#include "engine/page_errors.hpp"
#include "phone/phone_connect.hpp"
#include "privacy/filters.hpp"
#include "support/wallet_fixture.hpp"

namespace orva::desktop::test {
namespace {

struct Expected {
    std::string id;
    std::vector<ShownValue> values;
};

void expect_read(const std::optional<ShownText>& shown, const std::optional<Expected>& expected,
                 std::string_view text) {
    SCOPED_TRACE(std::string(text));
    ASSERT_EQ(shown.has_value(), expected.has_value());
    if (!shown) return;
    EXPECT_EQ(ui_text_entry(shown->text).id, expected->id);
    EXPECT_EQ(shown->values, expected->values);
    // Read back, the text is the note itself.
    EXPECT_EQ(shown->english(), text);
}

TEST(ShellNotes, TheTrackerListsNotesAreReadWithTheirValues) {
    using Kind = core::FilterListStatus::Kind;
    struct Row {
        core::FilterListStatus status;
        std::optional<Expected> expected;
    };
    const std::vector<Row> rows = {
        {{Kind::BuiltInOnly, "", 0, ""}, Expected{"list.built_in", {}}},
        {{Kind::SignedUpdate, "2026.12.1", 41250, ""}, Expected{"list.updated", {"2026.12.1", "41250"}}},
        // A reason holding brackets of its own stays whole.
        {{Kind::UpdateNotUsed, "", 0, "signature refused (key (2) unknown)"},
         Expected{"list.update_not_used", {"signature refused (key (2) unknown)"}}},
    };
    for (const auto& row : rows) {
        auto note = core::filter_list_note(row.status);
        expect_read(list_note_text(note), row.expected, note);
    }
    for (std::string other : {"", "Built-in list, twice", "built-in list", "Built-in list and signed update"})
        expect_read(list_note_text(other), std::nullopt, other);
}

TEST(ShellNotes, EveryCertificateReasonTheEngineGivesIsRead) {
    const std::vector<std::pair<std::uint32_t, std::string>> rows = {
        {tls_flag::kBadIdentity | tls_flag::kExpired, "cert.other_site"},
        {tls_flag::kExpired, "cert.expired"},
        {tls_flag::kRevoked, "cert.withdrawn"},
        {tls_flag::kUnknownCa, "cert.not_trusted"},
        {0, "cert.not_trusted"},
    };
    for (const auto& [flags, id] : rows) {
        auto reason = certificate_error_reason(flags);
        expect_read(certificate_reason_text(reason), Expected{id, {}}, reason);
    }
    expect_read(certificate_reason_text("its security certificate"), std::nullopt, "its security certificate");
}

TEST(ShellNotes, OnlyTheShellsOwnPeerWordsAreRead) {
    const std::vector<std::pair<std::string, std::optional<Expected>>> rows = {
        {"your phone, through your server", Expected{"peer.server", {}}},
        {"looking for your phone…", Expected{"peer.looking", {}}},
        {"192.168.1.20:7777", std::nullopt},
        {"your phone, through your server ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [label, expected] : rows) expect_read(peer_label_text(label), expected, label);
}

TEST(ShellNotes, AValueMayBeEmptyAndAPatternMustFitWhole) {
    const std::array candidates{UiText::profile_fresh};
    expect_read(match_shown_text("fresh;  leftover folder(s) from earlier runs deleted", candidates),
                Expected{"profile.fresh", {""}}, "fresh;  leftover folder(s) from earlier runs deleted");
    for (std::string other : {"fresh; 2 leftover folder(s) from earlier runs",
                              "stale; 2 leftover folder(s) from "
                              "earlier runs deleted"})
        expect_read(match_shown_text(other, candidates), std::nullopt, other);
}

class ShellNotesPushed : public WalletShellTest {};

TEST_F(ShellNotesPushed, TheNotesTheShellWritesReachThePageWithTheirIds) {
    auto ui = ui_state();
    EXPECT_EQ(ui["diag"]["profile"]["id"], "profile.fresh");
    EXPECT_EQ(ui["diag"]["profile"]["values"], nlohmann::json::array({"0"}));

    // The routes the phone is found by.
    struct Row {
        std::uint8_t kind;
        std::optional<std::string> id;  // none: the address itself is shown
    };
    for (const auto& row : {Row{0, std::nullopt}, Row{1, "peer.by_cable"}, Row{2, "peer.by_hotspot"}}) {
        SCOPED_TRACE(row.kind);
        event::PhoneFound found{state->phone.link_generation, "10.0.0.2:7777", row.kind, 12};
        on_phone_found(*state, found);
        ui = ui_state();
        if (row.id)
            EXPECT_EQ(ui["peerText"]["id"], *row.id);
        else
            EXPECT_TRUE(ui["peerText"].is_null());
    }

    // The page profile after the visit's browsing data is cleared, or not.
    for (bool success : {true, false}) {
        state->views.clear_generation = 7;
        event::BrowsingDataCleared cleared{7, success};
        on_browsing_data_cleared(*state, cleared);
        EXPECT_EQ(ui_state()["diag"]["profile"]["id"], success ? "profile.cleared" : "profile.clear_failed");
    }
}

}  // namespace
}  // namespace orva::desktop::test
