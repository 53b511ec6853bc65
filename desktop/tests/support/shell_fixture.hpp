// A shell started on the fake engine, with its profiles in a temporary folder and a clock the
// test moves by hand.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_engine.hpp"
#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "app/web_views.hpp"

namespace orva::desktop::test {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Starts the shell; fails the test when it does not start.
    void start();
    /// Every script run in the ui view, oldest first.
    std::vector<std::string> ui_scripts() const;
    /// Scripts run in the ui view since the last call.
    std::vector<std::string> new_ui_scripts();
    /// The events waiting in the queue, taken out.
    std::deque<UserEvent> posted();
    /// Sends a message as the UI page would, from the given source.
    void message(const std::string& command, const std::string& argument = "",
                 const std::string& source = "about:blank");
    /// Runs every posted event through the handler.
    void handle_posted();

    std::filesystem::path root;
    std::filesystem::path profiles;
    FakeEngine engine;
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    std::unique_ptr<AppState> state;
    LoopControl control;
    Instant now = Clock::now();
    /// The local proxy's start; by default it fails, so no proxy thread runs in these tests.
    ProxyStarter proxy_starter = [](AppState&) -> std::expected<std::uint16_t, std::string> {
        return std::unexpected("no proxy in this test");
    };
    std::size_t seen_scripts = 0;
};

}  // namespace orva::desktop::test
