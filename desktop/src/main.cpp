// Orva's entry: prepare the process, open the window and the web views, run the loop.
#include <cstdio>
#include <iostream>

#include "app/embedded.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/privacy.hpp"
#include "commands/update_commands.hpp"
#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/idle_time.hpp"
#include "visit/visit_stores.hpp"

using namespace orva::desktop;

int main() {
    // Runs first, so the variables are gone before GTK and the web engine start.
    clear_engine_environment();
    if (orva::core::hand_over_at_start(app_install_layout())) return 0;

    auto profiles = profiles_folder();
    // Leftover profiles are removed before this run's views are built; without a folder the count
    // is 0.
    std::size_t stale = profiles ? clean_stale_profiles(*profiles) : 0;
    auto lists = load_privacy_lists();

    // Declared before the engine and the state because the window callbacks hold a reference to
    // it; locals are destroyed in reverse order, so it outlives both.
    GtkLoop loop;
    auto engine = open_gtk_engine({[&loop] { loop.window_resized(); }, [&loop] { loop.close_requested(); }},
                                  {embedded::icon_16(), embedded::icon_32()});
    if (!engine) {
        std::cerr << kEngineFailure << engine.error() << "\n";
        return 1;
    }
    if (!profiles) {
        std::cerr << kEngineFailure << "no private folder for the web view profiles\n";
        return 1;
    }
    auto queue = std::make_shared<EventQueue>();
    auto state = start_shell(**engine, UserEventSender(queue), *profiles, stale, std::move(lists));
    if (!state) {
        std::cerr << kEngineFailure << state.error() << "\n";
        return 1;
    }
    open_default_visit_stores(**state);
    start_update_check(**state);
    (*state)->idle_seconds = x11_idle_seconds((*engine)->x11_display());
    int code = 0;
    {
        // The inner block ends the ShellLoop, which was given a reference to the state, before the
        // state is released.
        ShellLoop shell(queue, **state);
        code = loop.run(shell);
    }
    // The state goes before the engine because it keeps a plain pointer to it.
    state->reset();
    engine->reset();
    return code;
}
