// Runs a loop handler on the GTK main loop: a wake from any thread reaches it through an idle
// source, every pass ends with the handler's `after_pass`, and a timeout source starts the next
// pass when the handler asks.
#pragma once

#include <memory>

#include "engine/event_loop.hpp"

namespace orva::desktop {

class GtkLoop {
public:
    GtkLoop();
    ~GtkLoop();
    GtkLoop(const GtkLoop&) = delete;
    GtkLoop& operator=(const GtkLoop&) = delete;

    /// Runs until the handler asks to end; returns the exit code it gave. `handler` must outlive
    /// the run.
    int run(LoopHandler& handler);

    /// Starts handling without running the loop, for callers that iterate the main context
    /// themselves; `run` does this too. SIGTERM and SIGINT count as a request to close the window.
    void attach(LoopHandler& handler);
    bool running() const { return running_; }

    /// Window events, called by the window on the UI thread.
    void window_resized();
    void close_requested();

    /// Handles whatever the main context has ready, without waiting.
    static void run_pending();

private:
    struct Waker;

    void drain();
    void after_pass();

    LoopHandler* handler_ = nullptr;
    std::shared_ptr<Waker> waker_;
    unsigned timer_ = 0;
    unsigned signal_sources_[2] = {0, 0};
    bool running_ = false;
    int exit_code_ = 0;
};

}  // namespace orva::desktop
