// The installer's language: Spanish when the system's locale for messages is Spanish, every text
// with its Spanish, and a run that tells and asks in it.
#include "language.hpp"

#include <gtest/gtest.h>

#include "support/installer_fixture.hpp"
#include "support/text_values.hpp"

namespace orva::installer::test {
namespace {

using orva::test::value_count;

TEST(InstallerLanguage, TheFirstLocaleSetForMessagesDecides) {
    struct Row {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        bool spanish;
    };
    const Row rows[] = {
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "es_ES.UTF-8", true},
        {nullptr, nullptr, "es", true},
        {nullptr, nullptr, "es_MX@euro", true},
        {nullptr, nullptr, "es.UTF-8", true},
        {nullptr, nullptr, "en_US.UTF-8", false},
        {nullptr, nullptr, "C", false},
        // A name that only starts with the letters "es" is not Spanish.
        {nullptr, nullptr, "est", false},
        // LC_ALL wins over the others, LC_MESSAGES over LANG; an empty one is not set.
        {"en_GB.UTF-8", "es_ES.UTF-8", "es_ES.UTF-8", false},
        {"es_AR.UTF-8", "en_GB.UTF-8", nullptr, true},
        {nullptr, "en_GB.UTF-8", "es_ES.UTF-8", false},
        {"", "", "es_ES.UTF-8", true},
        {"", "es_CL", "en_US", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.lc_all ? row.lc_all : "-") + " " + (row.lc_messages ? row.lc_messages : "-") +
                     " " + (row.lang ? row.lang : "-"));
        EXPECT_EQ(speaks_spanish(row.lc_all, row.lc_messages, row.lang), row.spanish);
    }
}

TEST(InstallerLanguage, EveryTextHasItsSpanishWithAsManyValues) {
    EXPECT_GT(text::kEveryText.size(), 15u);
    for (const auto* text : text::kEveryText) {
        SCOPED_TRACE(std::string(text->english));
        EXPECT_FALSE(text->spanish.empty());
        EXPECT_NE(text->spanish, text->english);
        EXPECT_EQ(value_count(text->spanish), value_count(text->english));
    }
}

class InstallerInSpanish : public InstallerTest {};

TEST_F(InstallerInSpanish, ARunTellsAndAsksInSpanish) {
    context_.spanish = true;
    write_text(paths_.install_folder / "current.txt", "0.10.0\n");
    EXPECT_EQ(run({}), ExitCode::NewerInstalled);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].text,
              "Orva 0.10.0 ya está instalado y es más nuevo que este instalador (0.2.1). Para usar una versión "
              "anterior, abre la página de Diagnóstico de Orva y, en Actualizaciones, elige Volver atrás.");
}

TEST_F(InstallerInSpanish, TheUninstallerAsksInSpanish) {
    install_quietly();
    context_.spanish = true;
    prompt_.answers = {false};
    EXPECT_EQ(run({"--uninstall"}), ExitCode::Declined);
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].first, "¿Quitar Orva de este ordenador?");
}

}  // namespace
}  // namespace orva::installer::test
