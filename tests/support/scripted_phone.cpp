/*
 * Builds script steps and plays them against a computer's session on a thread of its own. Each
 * expectation becomes a closure that returns an empty text on success, and `run` walks the steps
 * in order, giving up at the first failure. Holds are agreed between the test's thread and the
 * phone's through one mutex, a condition variable, the set of reached names and the release flag.
 * The report is handed over by joining the thread, so a test reads it only from what `finish`
 * returns.
 */
#include "support/scripted_phone.hpp"

#include "base/text.hpp"

namespace orva::test {

namespace {

using namespace orva::core;

// Indexed by the number `message_kind` gives, so the order must follow those numbers: kind 6 reads
// as "JournalPush". A new kind goes at its own index, and the "?" keeps slot 0 filled.
constexpr const char* kKindNames[] = {
    "?",           "Hello",          "ItemStart",     "StreamData",   "ClassDone",  "GetItem",
    "JournalPush", "EntryAck",       "ErrorReport",   "Ping",         "Pong",       "Bye",
    "CrumbPush",   "CrumbAck",       "StepUpRequest", "StepUpAnswer", "ItemListed", "RangeRequest",
    "RangeStart",  "PasskeyRequest", "PasskeyAnswer", "ItemGone"};

/// The size a push announces, or none for any other message.
std::optional<std::pair<std::uint32_t, std::uint32_t>> announced_stream(const WireMessage& message) {
    if (auto* push = std::get_if<JournalPush>(&message)) return std::pair(push->stream_id, push->size);
    if (auto* push = std::get_if<CrumbPush>(&message)) return std::pair(push->stream_id, push->size);
    return std::nullopt;
}

// A failed read and a frame that does not decode both come back as an error, and `run` treats them
// alike.
Result<WireMessage> receive_message(LinkReader& reader) {
    auto plaintext = ORVA_TRY(link_recv(reader));
    return decode_message(plaintext);
}

}  // namespace

PhoneStep send(WireMessage message) {
    return {.kind = PhoneStep::Kind::Send, .message = std::move(message), .name = "send"};
}

PhoneStep send_frame(Bytes plaintext) {
    return {.kind = PhoneStep::Kind::SendFrame, .frame = std::move(plaintext), .name = "send frame"};
}

PhoneStep expect(WireMessage message) {
    // A step that waits for a ping must not skip pings, or it would pass over the message it
    // wants. The flag and the name are both taken before `message` is moved into the closure.
    bool is_ping = std::holds_alternative<Ping>(message);
    auto name = "expect " + describe_message(message);
    return {.kind = PhoneStep::Kind::Expect,
            .check =
                [message = std::move(message)](const PhoneReceived& got) {
                    if (got.message != message) return "got " + describe_message(got.message);
                    // A push with a non-empty payload fails here even when its header matches;
                    // `expect_push` is the step for that.
                    if (!got.payload.empty()) return std::string("got a payload");
                    return std::string();
                },
            .skip_pings = !is_ping,
            .name = std::move(name)};
}

PhoneStep expect_push(WireMessage header, ByteView payload) {
    auto name = "expect push " + describe_message(header);
    return {.kind = PhoneStep::Kind::Expect,
            .check =
                [header = std::move(header), payload = to_secret(payload)](const PhoneReceived& got) {
                    if (got.message != header) return "got " + describe_message(got.message);
                    // Only the size is reported, so a payload of the right length with other
                    // contents still reads as "got a payload of N bytes".
                    if (got.payload != payload)
                        return "got a payload of " + std::to_string(got.payload.size()) + " bytes";
                    return std::string();
                },
            .name = std::move(name)};
}

// `skip_pings` keeps its default here, so the check is never handed a ping. Use `expect` to wait
// for one.
PhoneStep expect_that(std::string name, PhoneCheck check) {
    return {.kind = PhoneStep::Kind::Expect, .check = std::move(check), .name = std::move(name)};
}

PhoneStep hold(std::string name) { return {.kind = PhoneStep::Kind::Hold, .name = std::move(name)}; }

PhoneStep drop() { return {.kind = PhoneStep::Kind::Drop, .name = "drop"}; }

std::string describe_message(const WireMessage& message) {
    auto kind = message_kind(message);
    std::string name = kind < std::size(kKindNames) ? kKindNames[kind] : "kind " + std::to_string(kind);
    auto encoded = encode_message(message);
    if (!encoded) return name + " (does not encode: " + encoded.error().debug() + ")";
    auto hex = hex_lower(ByteView(*encoded).subspan(1));
    // 80 hex digits are 40 bytes. Long messages that differ only after that look the same in a
    // failure text, though `expect` compares them whole.
    if (hex.size() > 80) hex = hex.substr(0, 80) + "...";
    return name + "(" + hex + ")";
}

// The identity is settled before the thread starts, so `public_key` can be read as soon as the
// constructor returns.
ScriptedPhone::ScriptedPhone(Transport transport, std::vector<PhoneStep> steps, PhoneSettings settings)
    : identity_(settings.identity ? *settings.identity : *new_link_identity()), settings_(settings) {
    thread_ = std::thread([this, transport = std::move(transport), steps = std::move(steps)]() mutable {
        run(std::move(transport), std::move(steps));
    });
}

// The thread uses this object's members, so it has to be joined before they go. Releasing first
// keeps a phone that waits in a hold from holding up the join until its timeout.
ScriptedPhone::~ScriptedPhone() {
    release();
    if (thread_.joinable()) thread_.join();
}

// Names stay in `reached_` for good. A hold reached before this call returns true at once, and a
// script with two holds of the same name cannot tell the second from the first.
bool ScriptedPhone::wait_held(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reached_.contains(name); });
}

// Frees only a hold that has already been reached, because reaching one clears the flag. Call
// `wait_held` first, then this.
void ScriptedPhone::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

// After the join no other thread touches the report, so it is read without the lock. It is moved
// out, so call this once.
PhoneReport ScriptedPhone::finish() {
    if (thread_.joinable()) thread_.join();
    return std::move(report_);
}

// Takes the mutex itself, so it must not be called with the mutex held.
void ScriptedPhone::fail_step(std::size_t index, const PhoneStep& step, const std::string& what) {
    std::lock_guard lock(mutex_);
    report_.failures.push_back("step " + std::to_string(index) + " (" + step.name + "): " + what);
}

void ScriptedPhone::run(Transport transport, std::vector<PhoneStep> steps) {
    LinkSettings link_settings;
    link_settings.timeout = settings_.timeout;
    auto link = accept_link(std::move(transport), identity_.private_key, link_settings);
    if (!link) {
        std::lock_guard lock(mutex_);
        report_.failures.push_back("the handshake failed: " + link.error().debug());
        return;
    }
    auto receive = [&]() -> Result<PhoneReceived> {
        auto message = ORVA_TRY(receive_message(link->reader));
        // Logged before any check, so the message that fails a step is still in the report. Stream
        // pieces are logged one by one as well.
        report_.received.push_back(message);
        PhoneReceived got{std::move(message), {}};
        if (auto stream = announced_stream(got.message)) {
            // An announced size of 0 reads no piece. The last piece is taken whole: with 10 bytes
            // announced, two pieces of 6 give a payload of 12, which the step's check then sees.
            // Anything but a piece of the same stream ends the gathering, even a ping.
            while (got.payload.size() < stream->second) {
                auto piece = ORVA_TRY(receive_message(link->reader));
                report_.received.push_back(piece);
                auto* data = std::get_if<StreamData>(&piece);
                if (!data || data->stream_id != stream->first) return fail(CoreError::rejected("stream interrupted"));
                got.payload.insert(got.payload.end(), data->data.begin(), data->data.end());
            }
        }
        return got;
    };

    for (std::size_t index = 0; index < steps.size(); ++index) {
        PhoneStep& step = steps[index];
        switch (step.kind) {
            case PhoneStep::Kind::Send: {
                auto encoded = encode_message(step.message);
                if (!encoded) {
                    fail_step(index, step, "does not encode: " + encoded.error().debug());
                    return;
                }
                if (auto sent = link_send(link->writer, *encoded); !sent) {
                    fail_step(index, step, "could not send: " + sent.error().debug());
                    return;
                }
                break;
            }
            case PhoneStep::Kind::SendFrame:
                if (auto sent = link_send(link->writer, step.frame); !sent) {
                    fail_step(index, step, "could not send: " + sent.error().debug());
                    return;
                }
                break;
            case PhoneStep::Kind::Expect:
                for (;;) {
                    auto got = receive();
                    if (!got) {
                        fail_step(index, step, "the link ended: " + got.error().debug());
                        return;
                    }
                    if (step.skip_pings && std::holds_alternative<Ping>(got->message)) continue;
                    if (auto wrong = step.check(*got); !wrong.empty()) {
                        fail_step(index, step, wrong);
                        return;
                    }
                    break;
                }
                break;
            case PhoneStep::Kind::Hold: {
                std::unique_lock lock(mutex_);
                // The flag is cleared and the name marked under one lock, so a test that sees the
                // name can only release after the clear, and its release is not lost.
                released_ = false;
                reached_.insert(step.name);
                changed_.notify_all();
                if (!changed_.wait_for(lock, settings_.timeout, [&] { return released_; })) {
                    // Written directly instead of through `fail_step`, which would lock the mutex
                    // this thread already holds.
                    report_.failures.push_back("step " + std::to_string(index) + " (" + step.name +
                                               "): never released");
                    return;
                }
                released_ = false;
                break;
            }
            // The walk goes on after the shutdown, so a hold may still follow a drop.
            case PhoneStep::Kind::Drop: transport_shutdown(link->transport); break;
        }
    }
    // The script is done: stay on the link until the computer ends it.
    while (receive()) {}
}

}  // namespace orva::test
