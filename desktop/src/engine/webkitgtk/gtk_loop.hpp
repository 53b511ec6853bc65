// Runs the shell on the GTK main loop: posted events wake it through an idle source, the tick
// runs after every pass, and a timeout source wakes it when the tick asks.
#pragma once

#include <atomic>
#include <memory>

#include "app/state.hpp"

namespace orva::desktop {

class GtkLoop {
public:
    explicit GtkLoop(std::shared_ptr<EventQueue> queue);
    ~GtkLoop();
    GtkLoop(const GtkLoop&) = delete;
    GtkLoop& operator=(const GtkLoop&) = delete;

    /// Runs until the shell asks to exit; returns the exit code. `state` must outlive the run.
    int run(AppState& state);

    /// Hands the loop its state without running it, for callers that iterate the main context
    /// themselves; `run` does this too.
    void attach(AppState& state);
    bool running() const { return running_; }

    /// Window events, called by the window on the UI thread.
    void window_resized();
    void close_requested();

private:
    void drain();
    void after_pass();

    std::shared_ptr<EventQueue> queue_;
    AppState* state_ = nullptr;
    LoopControl control_;
    unsigned timer_ = 0;
    unsigned signal_sources_[2] = {0, 0};
    std::atomic<bool> idle_pending_{false};
    bool running_ = false;
};

}  // namespace orva::desktop
