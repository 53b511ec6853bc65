// The events that web view callbacks and worker threads post to the UI thread, and the
// thread-safe queue that carries them and wakes the loop.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "computer/browser_session.hpp"
#include "engine/page_protections.hpp"
#include "engine/web_view.hpp"
#include "ui_text/messages.hpp"
#include "update/update_check.hpp"
#include "wallet/records.hpp"

namespace orva::desktop {

namespace event {
/// The login-capture script's answer, for the attempt it was run in.
struct LoginCapture {
    std::string text;
    std::uint64_t generation = 0;
};
/// The login-fill script's answer.
struct AutofillResult {
    std::string text;
    std::uint64_t generation = 0;
};
/// A message of the UI page: "<source>\0<command>" and the argument.
struct UiMessage {
    std::string text;
    std::string argument;
};
struct PageLoaded {
    bool finished = false;
};
struct PageTitle {
    std::string title;
};
struct OpenUrl {
    std::string address;
};
struct BlockedHttp {};
struct BlockedLocal {};
struct PhishBlocked {
    std::string host;
};
struct DownloadBlocked {};
struct ShowHome {};
struct MediaRequest {
    MediaRequestData request;
    std::shared_ptr<MediaResponder> responder;
};
// Reports of a connection attempt, each stamped with the link generation it started under.
struct ApprovalNeeded {
    std::uint64_t generation = 0;
    std::string code;
    bool recognized = false;
};
struct SessionReady {
    std::uint64_t generation = 0;
    std::shared_ptr<core::BrowserSession> session;
    core::PublicKey32 phone_key{};
};
struct ConnectFailed {
    std::uint64_t generation = 0;
    std::string error;
    bool wrong_phone = false;
};
struct PhoneFound {
    std::uint64_t generation = 0;
    std::string address;
    std::uint8_t kind = 0;
    std::uint64_t milliseconds = 0;
};
/// A second handle on the socket that waits at the relay for the phone that scans the code, so
/// that the UI thread can end the wait by shutting it down.
struct RelayListener {
    std::uint64_t generation = 0;
    std::shared_ptr<core::Socket> socket;
};
/// No candidate answered; the attempt goes on at the owner's relay.
struct MeetingViaServer {
    std::uint64_t generation = 0;
};
/// The Portable make worker's report: the new drive's id, or the failure's display text. The
/// phone key the drive was made for travels back only on success.
struct PortableMade {
    std::expected<std::string, std::string> drive_id;
    std::optional<core::Key32> phone_key;
};
/// An unlocked drive: its path and the ark, the key of its Vault.
struct OpenedPortable {
    std::string drive;
    core::Key32 ark;
};
/// The Portable open worker's report: the unlocked drive, or the failure's display text.
struct PortableOpened {
    std::expected<OpenedPortable, std::string> opened;
};
/// The page's browsing data of an ended visit is cleared; `clear` names the clear it answers.
struct BrowsingDataCleared {
    std::uint64_t clear = 0;
    bool success = false;
};
/// The page view's cookies as a read found them, or the engine's error, for the visit the read
/// was started in.
struct PageCookies {
    std::uint64_t generation = 0;
    std::expected<std::vector<core::CookieEntry>, std::string> cookies;
};
// What the simulated phone's screen shows, from its phone events.
/// A short notice of the simulated phone, shown as a toast.
struct SimNotice {
    ShownText text;
};
/// The approval question with its number, comparison code, and the computer's fingerprint.
struct SimAsk {
    std::uint32_t id = 0;
    std::string code;
    bool trusted = false;
    std::string fingerprint;
};
/// The phone withdrew the approval question with this number.
struct SimWithdrawn {
    std::uint32_t id = 0;
};
struct SimStepUp {
    std::uint32_t id = 0;
    std::string site;
};
struct SimTrusted {
    std::vector<std::string> fingerprints;
};
struct SimPasskey {
    std::string text;
};
/// What the page view's guard reports.
struct Guard {
    GuardReport report;
};
/// A failure on the simulated phone that ends nothing but must not pass unseen, for the error ring.
struct SimProblem {
    std::string text;
};
/// The outcome of one update check, from its thread.
struct UpdateResult {
    core::UpdateOutcome outcome;
};
/// The page view was stopped from opening a sensitive site: the site's entry and the address.
struct SensitiveSite {
    std::string host;
    std::string address;
};
/// The page view's main frame committed this address (an error page commits the failed one).
struct PageCommitted {
    std::string address;
};
/// What the page's passkey bridge had queued (a JSON string literal), for the attempt it was
/// polled in.
struct PagePasskeyRequest {
    std::string text;
    std::uint64_t generation = 0;
};
}  // namespace event

using UserEvent =
    std::variant<event::UiMessage, event::LoginCapture, event::AutofillResult, event::PageLoaded, event::PageTitle,
                 event::OpenUrl, event::BlockedHttp, event::BlockedLocal, event::PhishBlocked, event::DownloadBlocked,
                 event::ShowHome, event::MediaRequest, event::ApprovalNeeded, event::SessionReady, event::ConnectFailed,
                 event::PhoneFound, event::BrowsingDataCleared, event::SimNotice, event::SimAsk, event::SimWithdrawn,
                 event::SimStepUp, event::SimTrusted, event::SimPasskey, event::SimProblem, event::SensitiveSite,
                 event::PageCookies, event::Guard, event::RelayListener, event::MeetingViaServer, event::UpdateResult,
                 event::PageCommitted, event::PagePasskeyRequest, event::PortableMade, event::PortableOpened>;

/// Events waiting for the UI thread. Posting wakes the loop; once closed, posts are dropped.
class EventQueue {
public:
    /// `wake` is called (from any thread) when the queue turns non-empty.
    explicit EventQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
    /// Calls the new `wake` at once when events are already waiting.
    void set_wake(std::function<void()> wake);
    /// False when the loop has ended and the event was dropped.
    bool post(UserEvent event);
    /// Wakes the loop without an event, for work it finds elsewhere (the session's events).
    void wake();
    std::deque<UserEvent> take_all();
    void close();

private:
    std::mutex mutex_;
    std::deque<UserEvent> events_;
    bool closed_ = false;
    std::function<void()> wake_;
};

/// The handle that worker threads and callbacks post through; cheap to copy.
class UserEventSender {
public:
    UserEventSender() = default;
    explicit UserEventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    /// False when the event was dropped because the loop has ended.
    bool post(UserEvent event) const { return queue_ && queue_->post(std::move(event)); }
    /// Has the loop run a pass soon; nothing once the loop has ended.
    void wake() const {
        if (queue_) queue_->wake();
    }

private:
    std::shared_ptr<EventQueue> queue_;
};

}  // namespace orva::desktop
