// The texts of the UI page by id: every text the shell or the page shows has its Spanish with the
// same values, the catalogue holds nothing nobody shows, and a shown text carries its values as
// they are.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/embedded.hpp"
#include "support/process.hpp"
#include "support/text_values.hpp"
#include "ui_text/failure_texts.hpp"
#include "ui_text/messages.hpp"

namespace orva::desktop::test {
namespace {

using orva::test::value_count;

/// The built page's parts the texts come from: its own English by id, and its scripts.
struct BuiltPage {
    nlohmann::json texts;
    std::string scripts;
};

BuiltPage built_page() {
    std::string page(embedded::ui_page_template());
    BuiltPage out;
    const std::string texts_open = R"(<script type="application/json" id="page-texts">)";
    auto texts_at = page.find(texts_open);
    if (texts_at != std::string::npos) {
        texts_at += texts_open.size();
        auto texts = page.substr(texts_at, page.find("</script>", texts_at) - texts_at);
        out.texts = nlohmann::json::parse(texts, nullptr, false);
    }
    for (auto at = page.find("<script>"); at != std::string::npos; at = page.find("<script>", at)) {
        at += 8;
        out.scripts += page.substr(at, page.find("</script>", at) - at);
    }
    return out;
}

/// Every string in the page's scripts written like an id ("connect.title").
std::set<std::string> ids_named_in(const std::string& scripts) {
    std::regex id(R"re("([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)")re");
    std::set<std::string> out;
    for (std::sregex_iterator it(scripts.begin(), scripts.end(), id), last; it != last; ++it)
        out.insert((*it)[1].str());
    return out;
}

/// The string literals in `source` that follow `opening` and end with `closing` right after.
void literals_between(std::string_view source, std::string_view opening, std::string_view closing,
                      std::set<std::string>& out) {
    for (auto at = source.find(opening); at != std::string_view::npos; at = source.find(opening, at)) {
        at += opening.size();
        auto end = source.find('"', at);
        if (end == std::string_view::npos) return;
        if (source.substr(end + 1, closing.size()) == closing) out.insert(std::string(source.substr(at, end - at)));
    }
}

/// The core's fixed refusal texts in one source file: what `CoreError::rejected` and `update_fail`
/// are given as literals, the named `RejectedText` constants, and the manifest's missing fields.
void refusals_in(std::string_view source, std::set<std::string>& out) {
    literals_between(source, "rejected(\"", ")", out);
    literals_between(source, "update_fail(\"", ")", out);
    if (source.find("RejectedText") != std::string_view::npos) {
        std::regex named(R"re(RejectedText\s+\w+\s*=\s*"([^"]*)")re");
        std::string text(source);
        for (std::sregex_iterator it(text.begin(), text.end(), named), last; it != last; ++it)
            out.insert((*it)[1].str());
    }
    if (source.find("std::string_view share_error_text(") != std::string_view::npos)
        literals_between(source, "return \"", ";", out);
    out.erase("");
    if (source.find("ManifestField") != std::string_view::npos) {
        std::set<std::string> fields;
        literals_between(source, "\", \"", "}", fields);
        for (const auto& field : fields)
            if (field.ends_with(" missing")) out.insert(field);
    }
}

/// Every fixed refusal text of the core and the shell, from their sources (tests left out).
std::set<std::string> refusals_in_sources() {
    std::set<std::string> out;
    auto root = orva::test::source_dir();
    for (const char* folder : {"core", "desktop/src"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            auto path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
            if (path.string().find("/tests/") != std::string::npos) continue;
            std::ifstream file(path);
            std::stringstream text;
            text << file.rdbuf();
            refusals_in(text.str(), out);
        }
    }
    return out;
}

/// The refusals among `refusals` whose id has no Spanish in `catalogue`.
std::vector<std::string> refusals_without_spanish(const std::set<std::string>& refusals,
                                                  const nlohmann::json& catalogue) {
    std::vector<std::string> out;
    for (const auto& refusal : refusals) {
        auto found = catalogue.find(refusal_id(refusal));
        if (found == catalogue.end() || !found->is_string() || found->get<std::string>().empty())
            out.push_back(refusal);
    }
    return out;
}

/// The calls in `source` that write a failure line for the Diagnostics as English of their own
/// (a literal, or one put together) instead of one of the shell's texts.
std::vector<std::string> lines_without_id(const std::string& source) {
    std::regex written(R"re(note_error\(\s*[^,()]+,\s*(?:"|std::string\())re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(source.begin(), source.end(), written), last; it != last; ++it) {
        auto end = source.find(';', static_cast<std::size_t>(it->position()));
        out.push_back(source.substr(static_cast<std::size_t>(it->position()), end - it->position()));
    }
    return out;
}

/// The shell's sources by path (tests left out).
std::vector<std::pair<std::string, std::string>> shell_sources() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(orva::test::source_dir() / "desktop/src")) {
        auto path = entry.path();
        if (!entry.is_regular_file() || path.extension() != ".cpp") continue;
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        out.emplace_back(path.string(), text.str());
    }
    return out;
}

class UiTexts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spanish.is_object());
        ASSERT_TRUE(page.texts.is_object());
        ASSERT_TRUE(sites.contains("categories"));
    }
    void expect_spanish(std::string_view id, std::string_view english) {
        auto found = spanish.find(std::string(id));
        if (found == spanish.end() || !found->is_string()) {
            ADD_FAILURE() << "no Spanish for " << id << " (\"" << english << "\")";
            return;
        }
        EXPECT_EQ(value_count(found->get<std::string>()), value_count(english)) << id;
    }

    nlohmann::json spanish = nlohmann::json::parse(embedded::spanish_catalogue(), nullptr, false);
    nlohmann::json sites = nlohmann::json::parse(embedded::home_sites(), nullptr, false);
    BuiltPage page = built_page();
};

TEST_F(UiTexts, EveryTextOfTheShellHasItsSpanishWithAsManyValues) {
    EXPECT_GT(ui_text_entries().size(), 50u);
    for (const auto& entry : ui_text_entries()) expect_spanish(entry.id, entry.english);
}

TEST_F(UiTexts, EveryTextOfThePageHasItsSpanishWithAsManyValues) {
    EXPECT_GT(page.texts.size(), 100u);
    for (const auto& [id, english] : page.texts.items()) {
        ASSERT_TRUE(english.is_string()) << id;
        expect_spanish(id, english.get<std::string>());
    }
}

TEST_F(UiTexts, EveryHomeCategoryHasItsSpanishName) {
    for (const auto& category : sites["categories"])
        expect_spanish("home.category." + category["id"].get<std::string>(), category["name"].get<std::string>());
}

TEST_F(UiTexts, ThePageNamesOnlyItsOwnTextsAndEveryOneOfThem) {
    auto named = ids_named_in(page.scripts);
    for (const auto& id : named)
        EXPECT_TRUE(page.texts.contains(id)) << id << " is named by the page but has no English";
    for (const auto& [id, english] : page.texts.items()) EXPECT_TRUE(named.contains(id)) << id << " is never shown";
}

TEST_F(UiTexts, ThePageWritesNoSentenceOfItsOwnOutsideTheCatalogue) {
    // A text, title, placeholder or name written into an element as a literal would show in
    // English whatever the page speaks: only signs, numbers and examples of addresses may be.
    std::regex literal(R"re((?:text|title|placeholder|"aria-label")\s*:\s*"([^"]*)")re");
    std::regex words(R"re([A-Za-z]{2,}\s+[A-Za-z]{2,}|^[A-Za-z]{3,}$)re");
    std::size_t seen = 0;
    for (std::sregex_iterator it(page.scripts.begin(), page.scripts.end(), literal), last; it != last; ++it, ++seen)
        EXPECT_FALSE(std::regex_search((*it)[1].str(), words)) << (*it)[0].str();
    EXPECT_GT(seen, 0u);
    // The fixture itself: a sentence written as a literal is caught.
    std::string sample = R"(el("button", { text: "Try again" }), el("p", { title: "Close" }))";
    std::size_t caught = 0;
    for (std::sregex_iterator it(sample.begin(), sample.end(), literal), last; it != last; ++it)
        caught += std::regex_search((*it)[1].str(), words) ? 1 : 0;
    EXPECT_EQ(caught, 2u);
}

TEST_F(UiTexts, TheCatalogueHoldsNoTextNobodyShows) {
    std::set<std::string> shown;
    for (const auto& entry : ui_text_entries()) EXPECT_TRUE(shown.insert(std::string(entry.id)).second) << entry.id;
    for (const auto& [id, english] : page.texts.items())
        EXPECT_TRUE(shown.insert(id).second) << id << " is both the shell's and the page's";
    for (const auto& category : sites["categories"]) shown.insert("home.category." + category["id"].get<std::string>());
    for (const auto& refusal : refusals_in_sources()) shown.insert(refusal_id(refusal));
    for (const auto& [id, text] : spanish.items()) EXPECT_TRUE(shown.contains(id)) << id << " is shown by nobody";
}

TEST_F(UiTexts, TheRefusalsAreFoundInTheSourcesAsTheyAreWritten) {
    std::set<std::string> found;
    refusals_in(R"(
        return fail(CoreError::rejected("the sky fell"));
        return update_fail("archive is broken");
        return update_fail("no build for " + platform);
        inline constexpr RejectedText kBusy = "busy now";
        static constexpr ManifestField kFields[] = {{"url", "artifact field url missing"}};
        note(state, "not a refusal");
    )",
                found);
    EXPECT_EQ(found,
              (std::set<std::string>{"the sky fell", "archive is broken", "busy now", "artifact field url missing"}));
    // The real sources hold many, the ones a test knows among them.
    auto refusals = refusals_in_sources();
    EXPECT_GT(refusals.size(), 150u);
    for (const char* known : {"the relay is busy", "an update is being installed", "manifest field artifacts missing",
                              "this send code has expired"})
        EXPECT_TRUE(refusals.contains(known)) << known;
}

TEST_F(UiTexts, EveryRefusalOfTheCoreHasItsSpanishUnderItsOwnId) {
    auto refusals = refusals_in_sources();
    // A refusal added without its Spanish is caught: here one left out of a copy of the catalogue.
    auto planted = spanish;
    planted.erase(refusal_id("the relay is busy"));
    EXPECT_EQ(refusals_without_spanish(refusals, planted), std::vector<std::string>{"the relay is busy"});

    for (const auto& refusal : refusals_without_spanish(refusals, spanish))
        ADD_FAILURE() << "no Spanish for " << refusal_id(refusal) << " (\"" << refusal << "\")";
    // Two refusals never share an id, and a Spanish refusal has no value to fill.
    std::set<std::string> ids;
    for (const auto& refusal : refusals) {
        EXPECT_TRUE(ids.insert(refusal_id(refusal)).second) << refusal;
        expect_spanish(refusal_id(refusal), refusal);
    }
}

TEST(ShownTextTest, EachValueGoesInOnceInItsPlace) {
    struct Case {
        ShownText text;
        std::string english;
    };
    const Case cases[] = {
        {{UiText::bookmark_saved}, "Bookmark saved to your Wallet."},
        {{UiText::sensitive_confirm, {"bank.example"}},
         "bank.example is a sensitive site. Confirm on your phone to open it."},
        // A value holding "{}" is not filled again.
        {{UiText::connecting_failed, {"{} and {}"}}, "Could not connect: {} and {}"},
        {{UiText::sim_ended_saved, {"3", "1"}},
         "Simulated phone: session ended, 3 change(s) saved (1 hatched from eggs)."},
        // A missing value leaves its place; a value too many is dropped.
        {{UiText::sim_ended_saved, {"3"}}, "Simulated phone: session ended, 3 change(s) saved ({} hatched from eggs)."},
        {{UiText::visit_approved, {"x"}}, "Approved. Your most important data arrives first."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text.english(), c.english);
}

TEST(ShownTextTest, TheMessageForThePageKeepsItsValuesAndCannotEndTheScript) {
    ShownText text{UiText::connecting_failed, {"</script><b>\"x\"</b>"}};
    auto message = text.json();
    EXPECT_EQ(message.find("</"), std::string::npos);
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["id"], "connecting.failed");
    EXPECT_EQ(parsed["values"], nlohmann::json::array({"</script><b>\"x\"</b>"}));
}

TEST(FailureLines, NoFailureLineOfTheShellIsWrittenWithoutItsId) {
    // A line written as English of its own is caught, however it is put together.
    const std::string planted = R"(
        note_error(state, "could not do it");
        note_error(*state, "could not do it either");
        note_error(state, std::string(what) + " is broken");
        note_error(state, ShownText(UiText::problem_item_request, {std::to_string(code)}));
        note_error(state, failure_value(e.error));
    )";
    EXPECT_EQ(lines_without_id(planted).size(), 3u);
    std::size_t files = 0;
    for (const auto& [path, source] : shell_sources()) {
        ++files;
        for (const auto& call : lines_without_id(source)) ADD_FAILURE() << path << ": " << call;
    }
    EXPECT_GT(files, 50u);
}

}  // namespace
}  // namespace orva::desktop::test
