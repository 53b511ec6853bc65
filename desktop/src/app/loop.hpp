// The event loop's handler: window events, user events, the tick after every pass, and the
// placing of the two web views in the window.
#pragma once

#include <utility>

#include "app/state.hpp"

namespace orva::desktop {

enum class WindowEvent { Resized, CloseRequested };

/// A window event, then the tick.
void on_window_event(AppState& state, WindowEvent event, LoopControl& control);

/// The periodic work after every pass of the loop; sets when the loop wakes next.
void on_tick(AppState& state, LoopControl& control);

/// The window's client area in logical pixels.
std::pair<double, double> window_inner_size(const AppState& state);

/// Bar height in logical pixels: 56, scaled by the text size.
double bar_height(const AppState& state);

/// Places both views for the window's size, the overlay and the letterbox.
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
