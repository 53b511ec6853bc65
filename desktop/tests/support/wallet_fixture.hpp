// A started shell whose write routine is a recording fake, with the UI page ready, and readers of
// what the shell sent the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state_push.hpp"
#include "support/fake_writer.hpp"
#include "support/shell_fixture.hpp"
#include "support/toasts.hpp"

namespace orva::desktop::test {

class WalletShellTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        start();
        writer.install(*state);
        message("ready");
        new_ui_scripts();
        errors_at_start = state->errors.lines().size();
    }
    /// The toasts shown since the last look at the ui view's scripts, as the page receives them.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (const auto& script : new_ui_scripts())
            if (auto toast = toast_english(script)) out.push_back(*toast);
        return out;
    }
    nlohmann::json ui_state() { return nlohmann::json::parse(ui_state_json(*state)); }
    /// The text of the UI's own item ("wallet/home", "wallet/tabs"); none while it has none.
    std::optional<std::string> named_text(std::string_view name) const {
        auto found = state->visit.items.named.find(name);
        if (found == state->visit.items.named.end()) return std::nullopt;
        return found->second.text;
    }
    bool no_new_errors() const { return state->errors.lines().size() == errors_at_start; }

    FakeWriter writer;
    std::size_t errors_at_start = 0;
};

}  // namespace orva::desktop::test
