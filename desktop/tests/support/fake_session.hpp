// A session handle with no phone behind it: what the shell asks of the session is read from its
// command channel, and the test hands the shell the phone's answers as session events.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "computer/browser_session.hpp"
#include "link/transport.hpp"

namespace orva::desktop::test {

struct FakeSession {
    std::optional<core::Receiver<core::SessionInput>> commands;

    /// A new handle on `journal`, whose commands this fake reads from now on.
    core::BrowserSession make(std::shared_ptr<core::SharedJournal> journal) {
        auto [command_sender, command_receiver] = core::make_channel<core::SessionInput>();
        auto [event_sender, event_receiver] = core::make_channel<core::SessionEvent>();
        auto ends = core::pipe_pair();
        commands.emplace(std::move(command_receiver));
        return core::BrowserSession(std::move(command_sender), std::move(event_receiver), std::move(journal),
                                    core::Transport(std::move(ends.first)), std::thread());
    }

    /// Puts a new handle into the state's visit, in place of any other, sharing its Outbox.
    void install(AppState& state) {
        state.visit.session.reset();
        state.visit.session.emplace(make(state.visit.outbox));
    }

    /// The ranges asked for since the last look.
    std::vector<core::session_command::ReadRange> ranges() {
        std::vector<core::session_command::ReadRange> out;
        while (commands) {
            auto input = commands->try_recv();
            if (!input) break;
            if (auto* command = std::get_if<core::SessionCommand>(&*input))
                if (auto* range = std::get_if<core::session_command::ReadRange>(command)) out.push_back(*range);
        }
        return out;
    }
};

}  // namespace orva::desktop::test
