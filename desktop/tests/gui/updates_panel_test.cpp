// ctest-labels: gui
// The updates panel on the real engine: reached from Home and from the Diagnostics, its buttons
// reach the shell and the note it shows follows, and every note of the update check reads in
// Spanish down to the check's own words inside it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/state_push.hpp"
#include "commands/update_commands.hpp"
#include "support/sim_window.hpp"
#include "update/update_check.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = core::UpdateOutcome::Kind;

class UpdatesPanelGui : public SimWindowTest {
protected:
    UpdatesPanelGui() : SimWindowTest("updates-panel") {}

    std::string text_of(AppState& state, const std::string& script) {
        auto result = ui_result(state, script);
        return result.size() >= 2 ? result.substr(1, result.size() - 2) : result;
    }
    std::string note_shown(AppState& state) {
        return text_of(state, "(document.getElementById('update-note')||{}).textContent||''");
    }
    void speak(AppState& state, bool spanish) {
        state.visit.display_settings = DisplaySettings{100, static_cast<std::uint8_t>(spanish ? 1 : 0)};
        push_state(state);
        ASSERT_TRUE(pump_until(
            [&] { return ui_result(state, "document.documentElement.lang") == (spanish ? "\"es\"" : "\"en\""); }, 10s));
    }
    /// An installed copy running 1.2.0, with 1.1.0 kept to go back to (or not, without `previous`).
    void install(AppState& state, bool previous) {
        auto folder = root / "install";
        for (const char* version : {"1.1.0", "1.2.0"}) {
            fs::create_directories(folder / "versions" / version);
            std::ofstream(folder / "versions" / version / "orva") << "#!/bin/sh\n";
        }
        std::ofstream(folder / "current.txt") << "1.2.0";
        if (previous) std::ofstream(folder / "previous.txt") << "1.1.0";
        core::InstallLayout layout{folder, "1.2.0", folder / "versions" / "1.2.0", core::LayoutKind::Installer};
        state.install_layout = [layout] { return std::optional<core::InstallLayout>(layout); };
    }
};

TEST_F(UpdatesPanelGui, ItsButtonsReachTheShellAndTheNoteFollows) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;

    // From Home, where the other panels of the page are reached.
    state.update_note = ShownText(UiText::update_checking);
    push_state(state);
    ui_open(state, "home");
    ASSERT_TRUE(pump_until([&] { return shown(state, "b-updates"); }, 20s));
    click(state, "b-updates");
    ASSERT_TRUE(pump_until([&] { return shown(state, "update-check"); }, 10s));
    EXPECT_EQ(note_shown(state), "Checking for updates\u2026");
    EXPECT_FALSE(shown(state, "update-restart"));
    EXPECT_FALSE(shown(state, "update-back"));

    // A developer build answers the check itself.
    click(state, "update-check");
    EXPECT_TRUE(pump_until(
        [&] { return note_shown(state) == "Updates are off: this copy is not installed (a developer build)."; }, 10s))
        << note_shown(state);
    EXPECT_EQ(state.update_note, ShownText(UiText::update_off));

    // From the Diagnostics' updates row.
    ui_open(state, "diag");
    ASSERT_TRUE(pump_until([&] { return shown(state, "diag-updates"); }, 10s));
    click(state, "diag-updates");
    ASSERT_TRUE(pump_until([&] { return ui_result(state, "openPanel") == "\"updates\""; }, 10s));

    // An installed copy with a version to go back to: going back makes it the one that opens next.
    install(state, true);
    push_state(state);
    ASSERT_TRUE(pump_until([&] { return shown(state, "update-back"); }, 10s));
    EXPECT_EQ(text_of(state, "document.getElementById('update-back').textContent"), "Go back to version 1.1.0");
    click(state, "update-back");
    ASSERT_TRUE(pump_until([&] { return shown(state, "update-restart"); }, 10s));
    EXPECT_EQ(state.update_ready, "1.1.0");
    EXPECT_EQ(note_shown(state),
              "Version 1.1.0 opens on the next start; the version you left is skipped until a newer one comes.");
    EXPECT_EQ(text_of(state, "document.getElementById('update-ready').textContent"),
              "Version 1.1.0 opens next time you start Orva.");

    // Restart while a visit is live asks through the pocket first.
    state.visit.link_state = LinkState::Live;
    push_state(state);
    click(state, "update-restart");
    EXPECT_TRUE(pump_until([&] { return ui_result(state, "openPanel") == "\"pocket\""; }, 10s));
    EXPECT_EQ(state.restart_version, "1.1.0");
    EXPECT_TRUE(state.exit_after_close);
    // (The owner stays; nothing is started when this test ends.)
    state.exit_after_close = false;
    state.restart_version.reset();
    state.visit.link_state = LinkState::Anonymous;
}

TEST_F(UpdatesPanelGui, EveryNoteOfTheCheckReadsInSpanish) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ui_open(state, "updates");
    ASSERT_TRUE(pump_until([&] { return ui_result(state, "openPanel") == "\"updates\""; }, 10s));
    ASSERT_NO_FATAL_FAILURE(speak(state, true));

    using Status = core::UpdateResult<std::optional<std::string>>;
    struct Case {
        core::UpdateOutcome outcome;
        std::string spanish;
    };
    const Case cases[] = {
        {{Kind::UpToDate, core::tracker_list_status(Status(std::nullopt)), {}},
         "Al día (comprobado ahora mismo); lista de rastreadores al día."},
        {{Kind::UpToDate, core::tracker_list_status(Status(std::string("2026.12.1"))), {}},
         "Al día (comprobado ahora mismo); lista de rastreadores 2026.12.1 instalada (se usa desde el próximo "
         "inicio)."},
        {{Kind::UpToDate, core::tracker_list_status(core::update_fail("HTTP 404 for the list")), {}},
         "Al día (comprobado ahora mismo); esta fuente no tiene lista de rastreadores."},
        // The updater's own reason stays as it came.
        {{Kind::UpToDate, core::tracker_list_status(core::update_fail("bad signature")), {}},
         "Al día (comprobado ahora mismo); lista de rastreadores no actualizada: bad signature."},
        {{Kind::Failed, "size mismatch", {}},
         "La actualización se rechazó o falló, y no se cambió nada (comprobado ahora mismo): el tamaño no coincide."},
        {{Kind::Off, "", {}}, "Las actualizaciones están desactivadas."},
        {{Kind::Installed, "2.1.0", {}},
         "La versión 2.1.0 está instalada y se abre en el próximo inicio (comprobado ahora mismo)."},
    };
    for (const auto& c : cases) {
        event::UpdateResult e{c.outcome};
        on_update_result(state, e);
        EXPECT_TRUE(pump_until([&] { return note_shown(state) == c.spanish; }, 10s))
            << note_shown(state) << " for " << c.outcome.text;
    }
    // The Installed outcome's message.
    EXPECT_EQ(text_of(state, "[...document.querySelectorAll('#messages .msg .text')].pop().textContent"),
              "Orva 2.1.0 está lista. Se abre la próxima vez que inicies Orva, o ahora con Reiniciar.");

    // Outside the update notes the same words are someone's text (here a file's name) and stay.
    ui_result(state,
              "orva.toast('checked just now could not be added.',{id:'share.not_added',values:['checked just "
              "now']});true");
    EXPECT_EQ(text_of(state, "[...document.querySelectorAll('#messages .msg .text')].pop().textContent"),
              "No se pudo añadir checked just now.");

    // Going back with nothing to go back to.
    install(state, false);
    push_state(state);
    ASSERT_TRUE(pump_until([&] { return shown(state, "update-check"); }, 10s));
    ui_result(state, "send('update-back');true");
    EXPECT_TRUE(pump_until(
        [&] { return note_shown(state) == "No se pudo volver atrás: no hay nada a lo que volver."; }, 10s))
        << note_shown(state);
}

}  // namespace
}  // namespace orva::desktop::test
