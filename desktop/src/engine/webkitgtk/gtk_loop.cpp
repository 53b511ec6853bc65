/*
 * Drives a LoopHandler from GTK's main loop. Wakes, window events and signals call the handler and
 * then run after_pass, which ends the loop or arms one timeout for the next pass. A wake callback
 * may outlive the loop, so it holds a shared Waker whose loop pointer the destructor clears.
 */
#include "engine/webkitgtk/gtk_loop.hpp"

#include <atomic>
#include <csignal>
#include <limits>

#include <glib-unix.h>
#include <gtk/gtk.h>

namespace orva::desktop {

/// What a wake reaches: the loop while it lives (read and cleared on the UI thread only), and
/// whether a wake is already on its way.
struct GtkLoop::Waker {
    GtkLoop* loop = nullptr;
    std::atomic<bool> pending{false};
};

GtkLoop::GtkLoop() : waker_(std::make_shared<Waker>()) { waker_->loop = this; }

GtkLoop::~GtkLoop() {
    waker_->loop = nullptr;
    if (timer_) g_source_remove(timer_);
    for (auto id : signal_sources_)
        if (id) g_source_remove(id);
}

void GtkLoop::attach(LoopHandler& handler) {
    handler_ = &handler;
    running_ = true;
    // Being asked to end from outside is handled like closing the window.
    auto on_signal = +[](gpointer data) -> gboolean {
        static_cast<GtkLoop*>(data)->close_requested();
        return G_SOURCE_CONTINUE;
    };
    signal_sources_[0] = g_unix_signal_add(SIGTERM, on_signal, this);
    signal_sources_[1] = g_unix_signal_add(SIGINT, on_signal, this);
    handler.attached([waker = waker_] {
        // Wakes are merged: while one idle source is queued, further calls add nothing.
        if (waker->pending.exchange(true)) return;
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto& waker = *static_cast<std::shared_ptr<Waker>*>(data);
                // Cleared before drain, so a wake that comes while the handler works queues
                // another idle source instead of being lost.
                waker->pending = false;
                if (waker->loop) waker->loop->drain();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Waker>(waker),
            +[](gpointer data) { delete static_cast<std::shared_ptr<Waker>*>(data); });
    });
    after_pass();
}

int GtkLoop::run(LoopHandler& handler) {
    attach(handler);
    // The pass in attach may already have asked to exit, when there was no loop for gtk_main_quit
    // to end; entering gtk_main then would wait for an exit that has already been given.
    if (running_) gtk_main();
    handler_ = nullptr;
    return exit_code_;
}

void GtkLoop::window_resized() {
    if (!handler_ || !running_) return;
    handler_->window_event(WindowEvent::Resized);
    after_pass();
}

void GtkLoop::close_requested() {
    if (!handler_ || !running_) return;
    handler_->window_event(WindowEvent::CloseRequested);
    after_pass();
}

void GtkLoop::run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

void GtkLoop::drain() {
    if (!handler_ || !running_) return;
    handler_->posted();
    after_pass();
}

void GtkLoop::after_pass() {
    if (!running_) return;
    auto next = handler_->after_pass();
    // One timeout at most is pending: the wait from this pass replaces the earlier one.
    if (timer_) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (next.exit) {
        running_ = false;
        exit_code_ = next.exit_code;
        if (gtk_main_level() > 0) gtk_main_quit();
        return;
    }
    auto ms = next.wait.count();
    if (ms < 0) ms = 0;
    if (ms > std::numeric_limits<guint>::max()) ms = std::numeric_limits<guint>::max();
    timer_ = g_timeout_add(
        static_cast<guint>(ms),
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<GtkLoop*>(data);
            // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten before after_pass
            // arms a new one.
            self->timer_ = 0;
            self->after_pass();
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace orva::desktop
