#include "engine/webkitgtk/gtk_loop.hpp"

#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/loop.hpp"
#include "app/user_events.hpp"

namespace orva::desktop {

GtkLoop::GtkLoop(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {
    queue_->set_wake([this] {
        if (!idle_pending_.exchange(true))
            g_idle_add(+[](gpointer data) -> gboolean {
                static_cast<GtkLoop*>(data)->drain();
                return G_SOURCE_REMOVE;
            }, this);
    });
}

GtkLoop::~GtkLoop() {
    queue_->close();
    queue_->set_wake({});
    if (timer_) g_source_remove(timer_);
    for (auto id : signal_sources_)
        if (id) g_source_remove(id);
}

void GtkLoop::attach(AppState& state) {
    state_ = &state;
    running_ = true;
    // Being asked to end from outside is handled like closing the window.
    auto on_signal = +[](gpointer data) -> gboolean {
        static_cast<GtkLoop*>(data)->close_requested();
        return G_SOURCE_CONTINUE;
    };
    signal_sources_[0] = g_unix_signal_add(SIGTERM, on_signal, this);
    signal_sources_[1] = g_unix_signal_add(SIGINT, on_signal, this);
    after_pass();
}

int GtkLoop::run(AppState& state) {
    attach(state);
    if (running_) gtk_main();
    state_ = nullptr;
    return control_.exit_code;
}

void GtkLoop::window_resized() {
    if (!state_ || !running_) return;
    on_window_event(*state_, WindowEvent::Resized, control_);
    after_pass();
}

void GtkLoop::close_requested() {
    if (!state_ || !running_) return;
    on_window_event(*state_, WindowEvent::CloseRequested, control_);
    after_pass();
}

void GtkLoop::drain() {
    idle_pending_ = false;
    if (!state_ || !running_) return;
    for (auto& event : queue_->take_all()) {
        if (control_.exit) break;
        on_user_event(*state_, std::move(event), control_);
    }
    after_pass();
}

void GtkLoop::after_pass() {
    if (!running_) return;
    if (!control_.exit) on_tick(*state_, control_);
    if (timer_) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (control_.exit) {
        running_ = false;
        queue_->close();
        if (gtk_main_level() > 0) gtk_main_quit();
        return;
    }
    auto wait = control_.wait_until - state_->now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (ms < 0) ms = 0;
    timer_ = g_timeout_add(static_cast<guint>(ms), +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkLoop*>(data);
        self->timer_ = 0;
        self->after_pass();
        return G_SOURCE_REMOVE;
    }, this);
}

}  // namespace orva::desktop
