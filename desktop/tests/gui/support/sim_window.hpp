// The real program's shell in a window under a private X server, for tests that play a visit with
// the simulated phone or browse through a proxy of their own: a private folder for the profiles
// and the clutch, and the ui page's elements (and the page view's) read and clicked by script.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/state.hpp"
#include "app/web_views.hpp"
#include "support/main_context.hpp"
#include "support/xvfb.hpp"
#include "app/script_json.hpp"

namespace orva::desktop::test {

class SimWindowTest : public ::testing::Test {
protected:
    explicit SimWindowTest(std::string name) : name_(std::move(name)) {}

    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("orva-" + name_ + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "orva-profiles");
        std::filesystem::create_directories(root / "data");
        std::filesystem::permissions(root, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    void TearDown() override {
        // The shell goes before the engine that holds its views, and the X server last.
        shell_loop.reset();
        shell.reset();
        engine.reset();
        loop.reset();
        queue.reset();
        x.reset();
        std::filesystem::remove_all(root);
    }

    /// Starts a private X server, the engine and the shell with its loop, and runs until the ui
    /// page is up. The page view's proxy port is a closed one: these visits open no site.
    void open_shell() {
        open_shell({}, [](AppState&) -> std::expected<std::uint16_t, std::string> { return 9; });
    }
    /// The same with these tracker lists and this proxy for the page view.
    void open_shell(PrivacyLists lists, const ProxyStarter& start_proxy) {
        x = std::make_unique<Xvfb>();
        ASSERT_TRUE(x->ok());
        setenv("DISPLAY", x->display().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        queue = std::make_shared<EventQueue>();
        loop = std::make_unique<GtkLoop>();
        auto opened = open_gtk_engine({[this] { loop->window_resized(); }, [this] { loop->close_requested(); }});
        ASSERT_TRUE(opened);
        engine = std::move(*opened);
        auto started = start_shell(*engine, UserEventSender(queue), root / "orva-profiles", 0, std::move(lists),
                                   start_proxy);
        ASSERT_TRUE(started) << started.error();
        shell = std::move(*started);
        shell_loop = std::make_unique<ShellLoop>(queue, *shell);
        loop->attach(*shell_loop);
        ASSERT_TRUE(pump_until([&] { return shell->views.ui_source.has_value(); }, std::chrono::seconds(60)));
    }

    /// `open_shell`, then runs until the ui page has opened its home panel. Opening Home ends
    /// any local page's rights, so a page typed after this keeps them.
    void open_shell_at_home(PrivacyLists lists, const ProxyStarter& start_proxy) {
        ASSERT_NO_FATAL_FAILURE(open_shell(std::move(lists), start_proxy));
        ASSERT_TRUE(pump_until(
            [&] { return script_result(*shell->views.ui_view, "openPanel", std::chrono::seconds(5)) == "\"home\""; },
            std::chrono::seconds(20)));
        pump_until([] { return false; }, std::chrono::milliseconds(200));
    }

    /// Runs a script in the page view and waits for its JSON result.
    std::string page_result(AppState& state, const std::string& script) {
        auto result = script_result(*state.views.page_view, script, std::chrono::seconds(10));
        EXPECT_TRUE(result.has_value());
        return result.value_or("");
    }

    /// Runs a script in the ui view and waits for its JSON result.
    std::string ui_result(AppState& state, const std::string& script) {
        auto result = script_result(*state.views.ui_view, script, std::chrono::seconds(30));
        EXPECT_TRUE(result.has_value());
        return result.value_or("");
    }
    /// Whether the ui page shows an element with this id.
    bool shown(AppState& state, const std::string& id) {
        return ui_result(state, "!!document.getElementById(" + json_string(id) + ")") == "true";
    }
    void click(AppState& state, const std::string& id) {
        ui_result(state, "document.getElementById(" + json_string(id) + ").click();true");
    }
    /// Starts a visit with the simulated phone as the owner does: its button on the connect
    /// panel, then the phone's "once" answer.
    void start_sim_visit(AppState& state) {
        ui_result(state, "orva.open('connect');true");
        ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, std::chrono::seconds(60)));
        click(state, "b-sim");
        ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once"); }, std::chrono::seconds(60)));
        click(state, "sim-once");
    }
    /// The Briefcase file of this name the visit lists, or null.
    static const BriefcaseFile* briefcase_file(const AppState& state, std::string_view name) {
        const auto& files = state.visit.briefcase.files;
        auto found = std::ranges::find_if(files, [&](const BriefcaseFile& f) { return f.name.view() == name; });
        return found == files.end() ? nullptr : &*found;
    }

    std::filesystem::path root;
    std::unique_ptr<Xvfb> x;
    std::shared_ptr<EventQueue> queue;
    std::unique_ptr<GtkLoop> loop;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<AppState> shell;
    std::unique_ptr<ShellLoop> shell_loop;

private:
    std::string name_;
};

}  // namespace orva::desktop::test
