// The real program's shell in a window under a private X server, for tests that play a visit with
// the simulated phone: a private folder for the profiles and the clutch, and the ui page's
// elements read and clicked by script.
#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "state.hpp"
#include "support/main_context.hpp"
#include "util.hpp"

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
    void TearDown() override { std::filesystem::remove_all(root); }

    /// Runs a script in the ui view and waits for its JSON result.
    std::string ui_result(AppState& state, const std::string& script) {
        auto result = script_result(*state.ui_view, script, std::chrono::seconds(30));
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

    std::filesystem::path root;

private:
    std::string name_;
};

}  // namespace orva::desktop::test
