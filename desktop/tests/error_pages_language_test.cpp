// The pages shown in place of a page that failed speak the owner's language: every kind in
// Spanish, and the shell telling the page view which language to use as the settings change.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/page_protection.hpp"
#include "engine/page_errors.hpp"
#include "support/wallet_fixture.hpp"
#include "visit/wallet_items.hpp"

namespace orva::desktop::test {
namespace {

// Checks the Spanish page for each row: its language mark, heading, reason and hint, and that a
// list of English phrases is absent. The reason handed over is English, so the page has to
// translate it and cannot simply print it.
TEST(SpanishErrorPages, EveryKindSaysItsReasonInSpanish) {
    struct Row {
        // Holds the kind of failure, the site's name and the English reason. With a name the
        // certificate sentence starts with it, as in "bad.example no pudo"; with an empty name it
        // starts with "Este sitio".
        PageFailure failure;
        std::string heading, reason, hint;
    };
    // Shared by several rows. The certificate rows have their own heading and hint, because there
    // the site was stopped and not merely out of reach.
    const std::string failed = "No se pudo abrir esta página", check = "Revisa la dirección";
    // The engine hands over its English reason; the Spanish page says it in Spanish.
    const Row rows[] = {
        {{LoadFailure::Unreachable, "gone.example", *load_failure_text(LoadFailure::Unreachable)},
         failed,
         "No se pudo llegar al sitio",
         check},
        {{LoadFailure::TimedOut, "slow.example", *load_failure_text(LoadFailure::TimedOut)},
         failed,
         "tardó demasiado en responder",
         "Inténtalo de nuevo en un momento"},
        {{LoadFailure::Offline, "", *load_failure_text(LoadFailure::Offline)},
         failed,
         "no está conectado a internet",
         check},
        {{LoadFailure::NameNotFound, "", *load_failure_text(LoadFailure::NameNotFound)},
         failed,
         "ningún sitio con ese nombre",
         check},
        {{LoadFailure::Other, "", *load_failure_text(LoadFailure::Other)}, failed, "DNS cifrado", check},
        {{LoadFailure::Certificate, "bad.example", certificate_error_reason(tls_flag::kExpired)},
         "Se detuvo este sitio",
         "bad.example no pudo demostrar quién es: su certificado de seguridad ha caducado.",
         "Orva no abre un sitio"},
        {{LoadFailure::Certificate, "", certificate_error_reason(tls_flag::kBadIdentity)},
         "Se detuvo este sitio",
         "Este sitio no pudo demostrar quién es: su certificado de seguridad pertenece a otro sitio.",
         "Orva no abre un sitio"},
        {{LoadFailure::Certificate, "x.example", certificate_error_reason(tls_flag::kRevoked)},
         "Se detuvo este sitio",
         "su certificado de seguridad fue retirado.",
         "Orva no abre un sitio"},
        {{LoadFailure::Certificate, "x.example", certificate_error_reason(tls_flag::kUnknownCa)},
         "Se detuvo este sitio",
         "su certificado de seguridad no es de confianza.",
         "Orva no abre un sitio"},
    };
    for (const auto& row : rows) {
        auto page = failure_page_html(row.failure, PageLanguage::Spanish);
        // Prints the whole page when a check below fails, which also tells which row it was.
        SCOPED_TRACE(page);
        EXPECT_NE(page.find("<html lang=\"es\">"), std::string::npos);
        // The heading is compared with its tags, so it must match in full; reason and hint may be
        // part of a longer sentence.
        EXPECT_NE(page.find("<h1>" + row.heading + "</h1>"), std::string::npos);
        EXPECT_NE(page.find(row.reason), std::string::npos);
        EXPECT_NE(page.find(row.hint), std::string::npos);
        // No English sentence is left on it.
        for (const char* english : {"could not", "The site", "This ", "Try again", "Check the", "certificate"})
            EXPECT_EQ(page.find(english), std::string::npos) << english;
        // The English page of the same failure says it in English.
        EXPECT_NE(failure_page_html(row.failure).find("<html lang=\"en\">"), std::string::npos);
    }
    // A site's name goes in as text in Spanish too.
    auto page = failure_page_html({LoadFailure::Certificate, "<b>x</b>", "its security certificate is not trusted"},
                                  PageLanguage::Spanish);
    // The name is markup here, so finding the tag would mean it was put in unescaped. The page's
    // own body tag does not match this text.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

// Runs the shell under a chosen system language. The environment belongs to the whole test
// process, so what was there is saved first and put back afterwards.
class PageLanguageShell : public WalletShellTest {
protected:
    void SetUp() override {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            // An unset variable is kept as no value, apart from one set to empty text, so that
            // TearDown can restore either exactly.
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // Comes before the base SetUp, so the shell starts in English whatever the machine's own
        // language is.
        set_system_language("en_GB.UTF-8");
        WalletShellTest::SetUp();
    }
    void TearDown() override {
        // The shell is taken down first, while the test's language still holds, and only then is
        // the environment restored.
        WalletShellTest::TearDown();
        for (const auto& [name, value] : saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    // LC_ALL and LC_MESSAGES both outrank LANG, so they are removed; otherwise a value from the
    // machine would hide the one set here.
    static void set_system_language(const char* lang) {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", lang, 1);
    }
    // Reads the language the page view will use for its next failure page. It needs the
    // protections to exist, which the test asserts before the first call.
    PageLanguage page_language() const { return state->privacy.protections->failure_language; }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(PageLanguageShell, TheFailurePagesFollowTheLanguageChosenAndTheOneThatArrives) {
    ASSERT_TRUE(state->privacy.protections);
    EXPECT_EQ(page_language(), PageLanguage::English);
    // The language stands before the bar. The part after it may be left out, as the next message
    // does.
    message("display", "es|100");
    EXPECT_EQ(page_language(), PageLanguage::Spanish);
    message("display", "en");
    EXPECT_EQ(page_language(), PageLanguage::English);
    // The Wallet's settings arriving from the phone say it too.
    auto spanish = core::encode_display_settings(core::DisplaySettings{1, 125}).value();
    // An arriving item takes another path than the "display" message, and it must reach the same
    // protections object.
    apply_arrived_item(*state, "wallet/display", spanish, 0, 4, 1);
    EXPECT_EQ(page_language(), PageLanguage::Spanish);
    // After the visit the system's language holds again.
    reset_after_session(*state);
    // The settings came with the visit and end with it. English is the system's language here, and
    // not a choice left over from before.
    EXPECT_EQ(page_language(), PageLanguage::English);
}

TEST_F(PageLanguageShell, WithoutSettingsTheSystemsLanguageIsUsed) {
    struct Row {
        const char* lc_all;
        const char* lang;
        PageLanguage expected;
    };
    // A set LC_ALL beats LANG, even as "C", which gives English over a Spanish LANG. An empty
    // LC_ALL counts as unset, so es_AR decides. The country does not matter, and with no language
    // at all the answer is English.
    const Row rows[] = {
        {nullptr, "es_ES.UTF-8", PageLanguage::Spanish},
        {nullptr, "en_US.UTF-8", PageLanguage::English},
        {"es_MX.UTF-8", "en_US.UTF-8", PageLanguage::Spanish},
        {"C", "es_ES.UTF-8", PageLanguage::English},
        {"", "es_AR.UTF-8", PageLanguage::Spanish},
        {nullptr, "", PageLanguage::English},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.lc_all ? row.lc_all : "(unset)") + " " + row.lang);
        // Also removes the LC_ALL of the row before, which would otherwise decide this one.
        set_system_language(row.lang);
        // Null means the variable stays unset; setenv needs a real string.
        if (row.lc_all) setenv("LC_ALL", row.lc_all, 1);
        EXPECT_EQ(owner_language(*state), row.expected);
    }
    // The owner's choice wins over the system's.
    set_system_language("es_ES.UTF-8");
    // The 0 is the language, English, and it holds although the system now says Spanish.
    state->visit.display_settings = DisplaySettings{100, 0};
    EXPECT_EQ(owner_language(*state), PageLanguage::English);
}

}  // namespace
}  // namespace orva::desktop::test
