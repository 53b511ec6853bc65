/*
 * Gives each test its own folder, starts the shell on the fake engine and then replaces its clock,
 * drive list and gateway scan with fixed ones. Messages go straight to the dispatcher, while
 * posted events stay in the queue until a test takes them out or has them handled.
 */
#include "support/shell_fixture.hpp"

#include <unistd.h>

#include "commands/dispatch.hpp"
#include "app/event_handler.hpp"

namespace orva::desktop::test {

void ShellTest::SetUp() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::filesystem::temp_directory_path() /
           ("orva-shell-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // Clears what an earlier process with the same id may have left for this test.
    std::filesystem::remove_all(root);
    profiles = root / "orva-profiles";
    std::filesystem::create_directories(profiles);
}

void ShellTest::TearDown() {
    // The shell goes before the folder that holds its profiles.
    state.reset();
    std::filesystem::remove_all(root);
}

void ShellTest::start() {
    auto started = start_shell(engine, UserEventSender(queue), profiles, 0, {}, proxy_starter);
    ASSERT_TRUE(started) << started.error();
    state = std::move(*started);
    state->clock = [this] { return now; };
    state->drives = DriveLister({root / "no-mountinfo", root / "no-sys"});
    state->phone.scan_gateways = [] { return std::vector<core::GatewayEntry>{}; };  // never this machine's
}

std::vector<std::string> ShellTest::ui_scripts() const {
    std::vector<std::string> out;
    if (engine.ui)
        for (const auto& s : engine.ui->scripts) out.push_back(s.script);
    return out;
}

std::vector<std::string> ShellTest::new_ui_scripts() {
    auto all = ui_scripts();
    // The clamp keeps the range valid when the list is shorter than the count: with 5 seen and 3
    // present, nothing is returned and the count becomes 3.
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_scripts, all.size())),
                                 all.end());
    seen_scripts = all.size();
    return out;
}

std::deque<UserEvent> ShellTest::posted() { return queue->take_all(); }

void ShellTest::message(const std::string& command, const std::string& argument, const std::string& source) {
    std::string text = source;
    // A NUL character separates source from command; appending it as a string literal would add
    // nothing.
    text.push_back('\0');
    text += command;
    dispatch_ui_message(*state, text, argument, control);
}

void ShellTest::handle_posted() {
    // Works on the batch taken out at the start, so events posted by these handlers wait for the
    // next call.
    for (auto& event : queue->take_all()) on_user_event(*state, std::move(event), control);
}

}  // namespace orva::desktop::test
