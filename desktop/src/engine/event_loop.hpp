// The engine's UI loop as the program on top of it sees it: window events, work posted from other
// threads, and the end of every pass, handed to a handler the program implements.
#pragma once

#include <chrono>
#include <functional>

namespace orva::desktop {

/// What the window reports.
enum class WindowEvent { Resized, CloseRequested };

/// What the handler asks of the loop after a pass: the next pass within `wait`, or the end with
/// `exit_code`.
struct NextPass {
    bool exit = false;
    int exit_code = 0;
    std::chrono::milliseconds wait{0};
};

/// The program that runs on the engine's loop. Every call comes on the UI thread.
class LoopHandler {
public:
    virtual ~LoopHandler() = default;
    /// The loop starts with this handler. `wake` may be called from any thread, also after the
    /// loop is gone (it then does nothing), to have `posted` called soon on the UI thread.
    virtual void attached(std::function<void()> wake) = 0;
    /// A window event; the end of the pass follows.
    virtual void window_event(WindowEvent event) = 0;
    /// Work was posted (`wake` was called); the end of the pass follows.
    virtual void posted() = 0;
    /// The end of every pass: after a window event, posted work, or a wait that ran out.
    virtual NextPass after_pass() = 0;
};

}  // namespace orva::desktop
