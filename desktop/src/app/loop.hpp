// The event loop's handler: window events, user events, the tick after every pass, and the
// placing of the two web views in the window.
#pragma once

#include <memory>
#include <utility>

#include "app/events.hpp"
#include "app/state.hpp"
#include "engine/event_loop.hpp"

namespace orva::desktop {

/// The shell on the engine's loop: posted events go to the event handler, window events to
/// `on_window_event`, and every pass ends with the tick. Dropping it closes the queue, so that
/// posts made after the loop are dropped.
class ShellLoop final : public LoopHandler {
public:
    ShellLoop(std::shared_ptr<EventQueue> queue, AppState& state) : queue_(std::move(queue)), state_(state) {}
    ~ShellLoop() override;
    ShellLoop(const ShellLoop&) = delete;
    ShellLoop& operator=(const ShellLoop&) = delete;

    void attached(std::function<void()> wake) override;
    void window_event(WindowEvent event) override;
    void posted() override;
    NextPass after_pass() override;

private:
    std::shared_ptr<EventQueue> queue_;
    AppState& state_;
    LoopControl control_;
};

/// A window event, then the tick.
void on_window_event(AppState& state, WindowEvent event, LoopControl& control);

/// The periodic work after every pass of the loop; sets when the loop wakes next.
void on_tick(AppState& state, LoopControl& control);

/// The window's client area in logical pixels.
std::pair<double, double> window_inner_size(const AppState& state);

/// Bar height in logical pixels: 56, scaled by the text size.
double bar_height(const AppState& state);

/// The width of the simulated phone's screen beside the page, in logical pixels, while it runs.
inline constexpr double kPhoneSideWidth = 360;

/// The page's top edge in logical pixels: under the toolbar and the messages shown below it.
double page_top(const AppState& state);

/// The width the simulated phone's screen takes at the right of the window: none while it is
/// not running, or when the window is too narrow to keep a usable page beside it.
double phone_side_width(const AppState& state);

/// Places both views for the window's size, the overlay, the letterbox, the messages and the
/// simulated phone's screen. The ui view covers the whole window while a panel is open or the
/// phone's screen is shown (the page view lies above it then); otherwise only the toolbar and
/// the messages.
void layout_views(AppState& state);

/// The page area with the letterbox on, in physical pixels: (left, top, width, height).
struct PhysicalRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const PhysicalRect&) const = default;
};
PhysicalRect letterbox_rect(double client_width, double client_height, double page_scale, double bar_logical,
                            double window_scale);

}  // namespace orva::desktop
