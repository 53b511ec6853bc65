// The core's failures as the shell shows them: each kind and each fixed refusal by its id with the
// English unchanged, an open-ended detail kept as a value, and the same value whether the shell
// holds the error or only its display text.
#include "ui_text/failure_texts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/sim_commands.hpp"
#include "phone/phone_events.hpp"
#include "phone/sim_phone.hpp"
#include "support/shell_fixture.hpp"

namespace orva::desktop::test {
namespace {

using core::CoreError;

/// The ids down a value: its own, then those of the values inside it; "" for a value as it is.
std::vector<std::string> ids_of(const ShownValue& value) {
    if (value.shown.empty()) return {value.id};
    const auto& shown = value.shown.front();
    std::vector<std::string> out{std::string(ui_text_entry(shown.text).id)};
    for (const auto& inner : shown.values)
        for (auto& id : ids_of(inner)) out.push_back(std::move(id));
    return out;
}

TEST(FailureTexts, EachKindOfCoreErrorIsShownByIdWithItsEnglishUnchanged) {
    struct Row {
        CoreError error;
        std::vector<std::string> ids;
    };
    const Row rows[] = {
        {CoreError::crypto(), {"failure.crypto"}},
        {CoreError::format(), {"failure.format"}},
        {CoreError::io(2), {"failure.io"}},
        {CoreError::rejected("the relay is busy"), {"failure.rejected", "refusal.the_relay_is_busy"}},
        {CoreError::rejected("vault damaged: the index is missing"),
         {"failure.rejected", "refusal.vault_damaged_the_index_is_missing"}},
        // A refusal the catalogue does not hold still shows, in its English.
        {CoreError::rejected("a refusal nobody wrote"), {"failure.rejected", ""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.debug());
        auto value = failure_value(row.error);
        EXPECT_EQ(value.english(), row.error.display());
        EXPECT_EQ(ids_of(value), row.ids);
        // The display text, as events carry it, reads back to the same value.
        EXPECT_EQ(failure_value(row.error.display()), value);
    }
}

TEST(FailureTexts, AnOpenEndedDetailStaysAValueInsideTheShellsSentence) {
    struct Row {
        std::string text;
        std::vector<std::string> ids;
        std::string detail;  // the value left as it is; "" for none
    };
    const Row rows[] = {
        {"file error: Permission denied", {"failure.file", ""}, "Permission denied"},
        {"download failed: http status: 404", {"failure.download_status", ""}, "404"},
        {"download failed: HTTP 302", {"failure.download_http", ""}, "302"},
        {"download failed: Could not resolve host: example.org",
         {"failure.download", ""},
         "Could not resolve host: example.org"},
        {"no build for linux-arm64", {"failure.no_build", ""}, "linux-arm64"},
        // A fixed text wins over the sentence it would also fit.
        {"download failed: the HTTP client could not start",
         {"refusal.download_failed_the_http_client_could_not_start"},
         ""},
        {"file error: the signature file is not UTF-8 text",
         {"refusal.file_error_the_signature_file_is_not_utf_8_text"},
         ""},
        {"manifest expired: refusing stale feed", {"refusal.manifest_expired_refusing_stale_feed"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto value = refusal_value(row.text);
        EXPECT_EQ(value.english(), row.text);
        EXPECT_EQ(ids_of(value), row.ids);
        if (!row.detail.empty()) {
            ASSERT_EQ(value.shown.size(), 1u);
            EXPECT_EQ(value.shown.front().values, std::vector<ShownValue>{row.detail});
        }
    }
}

TEST(FailureTexts, ATextThatIsNoFailureOfTheCoreStaysAsItIs) {
    for (std::string text : {"", "192.168.1.20:7777", "rejected", "Rejected: the relay is busy",
                             "cryptographic failure!", "the media endpoint could not listen: Address in use"}) {
        auto value = failure_value(text);
        EXPECT_EQ(value, ShownValue(text)) << text;
        EXPECT_TRUE(value.id.empty() && value.shown.empty()) << text;
    }
}

TEST(FailureTexts, TheIdIsTheRefusalsWordsAndKeepsToItsLength) {
    EXPECT_EQ(refusal_id("this send code has expired"), "refusal.this_send_code_has_expired");
    EXPECT_EQ(refusal_id("a relay hop's token is 16 to 256 letters, digits or -._~+/="),
              "refusal.a_relay_hop_s_token_is_16_to_256_letters_digits_or");
    EXPECT_EQ(refusal_id("  Not a Orva code! "), "refusal.not_a_orva_code");
    auto id = refusal_id(std::string(100, 'a') + " b");
    EXPECT_EQ(id, "refusal." + std::string(64, 'a'));
    // Cut at a gap, no "_" is left at the end.
    EXPECT_EQ(refusal_id(std::string(63, 'a') + " b"), "refusal." + std::string(63, 'a'));
}

TEST(FailureTexts, TheMessageForThePageCarriesTheFailureByIdInsideTheSentence) {
    ShownText toast(UiText::connecting_failed, {failure_value(CoreError::rejected("the relay is busy"))});
    EXPECT_EQ(toast.english(), "Could not connect: rejected: the relay is busy");
    auto message = nlohmann::json::parse(toast.json());
    EXPECT_EQ(message["id"], "connecting.failed");
    const auto& failure = message["values"][0];
    EXPECT_EQ(failure["id"], "failure.rejected");
    EXPECT_EQ(failure["text"], "rejected: the relay is busy");
    EXPECT_EQ(failure["values"][0], (nlohmann::json{{"id", "refusal.the_relay_is_busy"},
                                                    {"text", "the relay is busy"},
                                                    {"values", nlohmann::json::array()}}));
    // The pushed state's form carries the whole English along, and a plain value stays a string.
    ShownText sentence(UiText::sensitive_not_added, {"</script>bank.example", failure_value(CoreError::io())});
    auto pushed = sentence.page_json();
    EXPECT_EQ(pushed["text"], sentence.english());
    EXPECT_EQ(pushed["values"][0], "</script>bank.example");
    EXPECT_EQ(pushed["values"][1]["id"], "failure.io");
    EXPECT_EQ(sentence.json().find("</"), std::string::npos);
}

class SimPhoneFailures : public ShellTest {};

TEST_F(SimPhoneFailures, TheSimulatedPhonesEndsAndProblemsAsItWritesThemAreShownByTheirIds) {
    auto notice_ids = [](const std::string& text) -> std::vector<std::string> {
        auto e = sim_event_for(text);
        auto* notice = e ? std::get_if<event::SimNotice>(&*e) : nullptr;
        if (!notice) return {"(none)"};
        return ids_of(ShownValue(notice->text));
    };
    EXPECT_EQ(notice_ids(core::ended_on_phone_event(false)),
              (std::vector<std::string>{"sim.ended", "sim.disconnected_here"}));
    EXPECT_EQ(notice_ids(core::ended_with_error_event(false, CoreError::rejected("vault full"))),
              (std::vector<std::string>{"sim.ended", "failure.rejected", "refusal.vault_full"}));

    start();
    struct Row {
        std::string what;
        std::string id;
    };
    const Row rows[] = {
        {"the phone's record of the visit could not be saved", "problem.sim_record"},
        {"the Wallet's rollback record could not be written", "problem.sim_rollback"},
        {"a computer's connection could not be served", "problem.sim_serve"},
        {"the visit left open by the last run could not be counted", "problem.sim_count"},
        // A problem the shell has no sentence for still shows, as the phone wrote it.
        {"something new went wrong", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto e = sim_event_for(core::problem_event(row.what, CoreError::rejected("vault full")));
        ASSERT_TRUE(e && std::holds_alternative<event::SimProblem>(*e));
        on_sim_event(*state, std::get<event::SimProblem>(*e));
        EXPECT_EQ(state->errors.lines().back(), "simulated phone: " + row.what + ": rejected: vault full");
        auto expected = row.id.empty()
                            ? std::vector<std::string>{"problem.sim", ""}
                            : std::vector<std::string>{"problem.sim", row.id, "failure.rejected", "refusal.vault_full"};
        EXPECT_EQ(ids_of(state->errors.shown().back()), expected);
    }
}

}  // namespace
}  // namespace orva::desktop::test
