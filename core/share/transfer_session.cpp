/*
 * Starts the two sides of a transfer and keeps the state they share with the UI. The offering side
 * cleans the bytes, opens a listener and leaves an accept loop on its own thread, which starts a
 * further thread for each peer it takes; the receiving side judges the code and fetches on one
 * thread. Both return the session at once, and the UI then polls, answers or cancels it. An
 * exchange must show its codes before it awaits the answer, since an answer counts only in phase
 * Comparing. Nothing here moves a session out of Failed, and failing cuts its connections.
 */
#include "share/transfer_session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <thread>

#include "base/ip_address.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "crypto/keys.hpp"
#include "share/media_cleaner.hpp"
#include "share/send_code.hpp"
#include "share/transfer_exchange.hpp"

namespace orva::core {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The listener does not block, so this sleep also sets roughly how late the accept loop notices a
// claim, a cancel or a passed deadline.
constexpr auto kAcceptPause = 25ms;
constexpr auto kAnswerWake = 100ms;
// Counted over the whole life of an offer, while kMaxLive limits connections running at one time.
constexpr int kMaxAccepted = 16;
constexpr int kMaxLive = 4;
/// A receiver takes codes expiring at most this much later than an offer's lifetime allows.
constexpr std::uint64_t kExpirySlack = 60;

// A failed std::time returns -1, and casting that would give a huge time at which codes look
// expired, so negative times count as 0.
std::uint64_t unix_now() {
    auto now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Compares before adding, so the sum cannot wrap to a small number: max - 10 plus 60 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The cap of 10^9 seconds, about 31 years, keeps a huge caller value from overflowing the clock:
// in nanoseconds it is 10^18, below the signed 64-bit limit of about 9.2 * 10^18.
Clock::time_point deadline_after(std::uint64_t seconds) {
    constexpr std::uint64_t kLongest = 1'000'000'000;
    return Clock::now() + std::chrono::seconds(std::min(seconds, kLongest));
}

/// A non-blocking TCP listener on the address at a port the system picks, and that port.
Result<std::pair<Socket, std::uint16_t>> listen_on(const IpAddress& address) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return fail(CoreError::io(errno));
    sockaddr_storage storage{};
    socklen_t length = make_socket_address(address, 0, storage);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(socket.fd(), SOMAXCONN) != 0)
        return fail(CoreError::io(errno));
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    // The socket was bound to port 0, so the port that goes into the send code can only be asked
    // for now.
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
        return fail(CoreError::io(errno));
    auto bound_address = from_socket_address(bound);
    if (!bound_address) return fail(CoreError::io(EAFNOSUPPORT));
    return std::pair{std::move(socket), bound_address->second};
}

/// Peers an offer talks to: private IPv4 addresses, loopback included whatever the options say.
bool acceptable_peer(const sockaddr_storage& peer) {
    auto address = from_socket_address(peer);
    return address && is_private_ipv4(address->first, true);
}

// Call with the session's mutex held, because it reads `phase`. `cancel` can be true a moment
// before the phase becomes Failed.
bool ended(const TransferSession& session) { return session.phase == TransferPhase::Failed || session.cancel.load(); }

void offer_connection_thread(const std::shared_ptr<TransferSession>& session, Socket socket,
                             const std::shared_ptr<const OfferRecord>& offer) {
    // The exchange needs a blocking socket. If the flag cannot be cleared, the peer is not served
    // and the offer goes on waiting.
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags >= 0 && ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) == 0) {
        bool claimed = false;
        auto served = serve_offer_connection(*session, std::move(socket), *offer, claimed);
        // Only the connection that claimed the offer speaks for it: a device that failed its
        // handshake, or came second, leaves the transfer alone.
        if (!served && claimed) fail_transfer(*session, transfer_link_error_text(served.error()));
    }
    // Gives back the slot taken in the accept loop, served or not; otherwise four finished
    // connections would block all later ones.
    session->serving.fetch_sub(1);
}

// Owns the listener, so returning ends the listening too. Each round checks the session, then the
// deadline, then tries one accept.
void offer_accept_loop(const std::shared_ptr<TransferSession>& session, Socket listener,
                       const std::shared_ptr<const OfferRecord>& offer, Clock::time_point deadline) {
    int accepted = 0;
    while (true) {
        {
            // This lock must be released before the calls to fail_transfer below, which take the
            // same non-recursive mutex.
            std::lock_guard lock(session->mutex);
            if (session->claimed || ended(*session)) return;
            // A connection still without its hello past its deadline is cut.
            auto now = Clock::now();
            for (auto& entry : session->live) {
                if (entry.hello_by && now >= *entry.hello_by) {
                    transport_shutdown(entry.handle);
                    // Cleared so that later rounds do not shut it down again; the entry itself
                    // stays until remove_live_connection.
                    entry.hello_by.reset();
                }
            }
        }
        if (Clock::now() >= deadline) {
            fail_transfer(*session, "nobody joined in time");
            return;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Nothing is waiting, a signal came, or the peer gave up before it was accepted: none
            // of these ends the offer, but other errors do.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                std::this_thread::sleep_for(kAcceptPause);
                continue;
            }
            fail_transfer(*session, "the network failed");
            return;
        }
        Socket socket(fd);
        // Peers turned away here do not count towards the 16. After 16 accepted ones the loop
        // keeps turning newcomers away until a claim, a failure or the deadline.
        if (!acceptable_peer(peer) || accepted >= kMaxAccepted || session->serving.load() >= kMaxLive) continue;
        ++accepted;
        // Counted before the thread starts, so that its own decrement cannot come first and the
        // next round already sees the slot taken.
        session->serving.fetch_add(1);
        auto started = start_detached([session, offer, socket = std::move(socket)]() mutable {
            offer_connection_thread(session, std::move(socket), offer);
        });
        // Without a thread nobody else would give the slot back.
        if (!started) session->serving.fetch_sub(1);
    }
}

std::shared_ptr<TransferSession> new_session(const TransferOptions& options) {
    auto session = std::make_shared<TransferSession>();
    session->confirm_window = options.confirm_window;
    return session;
}

}  // namespace

// Refusals come before any thread starts, and the listener is open before the code text is
// returned, so a device that reads the code at once can connect.
Result<std::pair<std::shared_ptr<TransferSession>, std::string>> offer_file(std::string_view address_text,
                                                                            std::string_view name, ByteView bytes,
                                                                            const TransferOptions& options) {
    auto address = parse_ip_address(address_text);
    if (!address || address->is_v6) return fail(CoreError::rejected("this phone has no usable network address"));
    if (!is_private_ipv4(*address, options.allow_loopback))
        return fail(CoreError::rejected("this phone is not on a local network"));
    constexpr auto too_big = CoreError::rejected("the file is empty or bigger than 64 MB");
    if (bytes.empty() || bytes.size() > kMaxOfferedFileBytes) return fail(too_big);
    auto cleaned = ORVA_TRY(clean_media(bytes));
    // Cleaning can change the size, so the limit is checked again; it also makes the cast to 32
    // bits below lossless.
    if (cleaned.bytes.empty() || cleaned.bytes.size() > kMaxOfferedFileBytes) return fail(too_big);

    auto offer = std::make_shared<OfferRecord>();
    offer->name = safe_file_name(name);
    offer->identity = ORVA_TRY(new_link_identity());
    offer->hello_timeout = options.hello_timeout;
    auto [listener, port] = ORVA_TRY(listen_on(*address));
    random_bytes(offer->transfer_id);

    SendCode code;
    code.key = offer->identity.public_key;
    code.transfer_id = offer->transfer_id;
    // Wall-clock time, because another device compares it with its own clock.
    code.expiry = saturating_add(unix_now(), options.code_lifetime);
    std::copy_n(address->bytes.begin(), 4, code.address.begin());
    code.port = port;
    auto text = encode_send_code(code);

    // The digest covers the cleaned bytes, which are what is served, and must be taken before they
    // are moved into the offer.
    offer->sha256 = sha256_file(cleaned.bytes);
    auto size = static_cast<std::uint32_t>(cleaned.bytes.size());
    offer->bytes = std::move(cleaned.bytes);

    auto session = new_session(options);
    // No lock is needed yet, as no other thread has the session.
    session->offered = OfferedFile{offer->name, size};
    session->total.store(size);

    // The same lifetime on the steady clock, so that changing the phone's time does not shorten or
    // stretch the wait.
    auto deadline = deadline_after(options.code_lifetime);
    // Const from here on, because several connection threads read it without a lock.
    std::shared_ptr<const OfferRecord> shared_offer = std::move(offer);
    ORVA_TRY(start_detached([session, shared_offer, deadline, listener = std::move(listener)]() mutable {
        offer_accept_loop(session, std::move(listener), shared_offer, deadline);
    }));
    return std::pair{std::move(session), std::move(text)};
}

Result<std::shared_ptr<TransferSession>> receive_with_send_code(std::string_view code_text,
                                                                const TransferOptions& options) {
    auto code = ORVA_TRY(parse_send_code(code_text));
    // Judged on the caller's thread, so a bad code is returned as an error and no session exists.
    ORVA_TRY(judge_send_code(code, unix_now(), options));
    auto session = new_session(options);
    // Code and options are captured by value, since the thread can outlive the caller's arguments.
    ORVA_TRY(start_detached([session, code, options] {
        auto fetched = fetch_offered_file(*session, code, options);
        if (!fetched) fail_transfer(*session, transfer_link_error_text(fetched.error()));
    }));
    return session;
}

// With now = 1000 and a lifetime of 120, expiries from 1001 to 1180 pass; 1000 has expired and
// 1181 is not valid.
Status judge_send_code(const SendCode& code, std::uint64_t now, const TransferOptions& options) {
    if (now >= code.expiry) return fail(CoreError::rejected("this send code has expired"));
    if (code.expiry > saturating_add(saturating_add(now, options.code_lifetime), kExpirySlack))
        return fail(CoreError::rejected("this send code is not valid"));
    if (code.port == 0 || !is_private_ipv4(IpAddress::v4_from(code.address.data()), options.allow_loopback))
        return fail(CoreError::rejected("this send code does not point to this network"));
    return {};
}

TransferPhase transfer_phase(TransferSession& session) {
    std::lock_guard lock(session.mutex);
    return session.phase;
}

// Two separate loads, so the pair may mix two moments.
std::pair<std::uint64_t, std::uint64_t> transfer_progress(const TransferSession& session) {
    return {session.done.load(), session.total.load()};
}

std::optional<OfferedFile> transfer_offer_info(TransferSession& session) {
    std::lock_guard lock(session.mutex);
    return session.offered;
}

std::string transfer_codes_text(TransferSession& session) {
    std::lock_guard lock(session.mutex);
    return session.codes;
}

std::string transfer_message(TransferSession& session) {
    std::lock_guard lock(session.mutex);
    return session.message;
}

void answer_transfer(TransferSession& session, bool yes) {
    {
        std::lock_guard lock(session.mutex);
        // A second tap cannot turn a No into a Yes.
        if (session.phase != TransferPhase::Comparing || session.answer != TransferAnswer::None) return;
        session.answer = yes ? TransferAnswer::Yes : TransferAnswer::No;
    }
    session.changed.notify_all();
}

// The flag is set before the lock is taken, so threads that check it need not wait for the mutex.
// After Done the phase stays, and the file can still be taken.
void cancel_transfer(TransferSession& session) {
    session.cancel.store(true);
    fail_transfer(session, "cancelled");
}

Result<ReceivedFile> take_received_file(TransferSession& session) {
    std::lock_guard lock(session.mutex);
    if (session.phase != TransferPhase::Done || !session.received)
        return fail(CoreError::rejected("no file has arrived"));
    // Moved out and reset, so the session keeps no copy and a second call is refused.
    auto file = std::move(*session.received);
    session.received.reset();
    return file;
}

Status show_transfer_codes(TransferSession& session, const Link& link) {
    {
        std::lock_guard lock(session.mutex);
        if (ended(session)) return fail(CoreError::rejected("cancelled"));
        // Cloned first: if that fails, neither codes nor phase have changed. Codes and phase then
        // change under one lock, so whoever sees Comparing finds the codes there.
        session.link = ORVA_TRY(transport_try_clone(link.transport));
        session.codes = link.short_code;
        session.phase = TransferPhase::Comparing;
    }
    session.changed.notify_all();
    return {};
}

Result<bool> await_transfer_answer(TransferSession& session) {
    auto deadline = deadline_after(session.confirm_window);
    std::unique_lock lock(session.mutex);
    while (true) {
        // Checked before the answer, so a cancel wins over a Yes already given.
        if (ended(session)) return fail(CoreError::rejected("cancelled"));
        if (session.answer != TransferAnswer::None) return session.answer == TransferAnswer::Yes;
        auto now = Clock::now();
        if (now >= deadline) return fail(CoreError::rejected("nobody confirmed in time"));
        // Waiting releases the mutex, which lets answer_transfer in. The wait is at most 100 ms,
        // or the time left if shorter, so a cancel or the deadline is noticed even without a
        // notification.
        session.changed.wait_for(lock, std::min<Clock::duration>(deadline - now, kAnswerWake));
    }
}

void set_transfer_phase(TransferSession& session, TransferPhase phase) {
    {
        std::lock_guard lock(session.mutex);
        // A thread still finishing a step must not revive a failed session.
        if (session.phase != TransferPhase::Failed) session.phase = phase;
    }
    session.changed.notify_all();
}

// Takes the mutex, so never call it with the mutex held.
void fail_transfer(TransferSession& session, std::string_view text) {
    {
        std::lock_guard lock(session.mutex);
        if (session.phase != TransferPhase::Done && session.phase != TransferPhase::Failed) {
            session.phase = TransferPhase::Failed;
            session.message = std::string(text);
        }
        // Also runs on a repeated call, when the first text is kept but the connections are shut
        // down again.
        if (session.phase == TransferPhase::Failed) {
            if (session.link) transport_shutdown(*session.link);
            for (const auto& entry : session.live) transport_shutdown(entry.handle);
        }
    }
    session.changed.notify_all();
}

std::optional<std::uint64_t> add_live_connection(TransferSession& session, Transport handle,
                                                 std::optional<Clock::time_point> hello_by) {
    std::lock_guard lock(session.mutex);
    // Check and registration share one lock: a failure either finds the entry in `live` or is seen
    // here, so no connection slips between.
    if (ended(session)) {
        transport_shutdown(handle);
        return std::nullopt;
    }
    auto number = session.next_connection++;
    session.live.push_back(LiveTransport{number, std::move(handle), hello_by});
    return number;
}

// Goes by number, as positions shift when entries are erased; an unknown number changes nothing.
void remove_live_connection(TransferSession& session, std::uint64_t number) {
    std::lock_guard lock(session.mutex);
    std::erase_if(session.live, [number](const auto& entry) { return entry.number == number; });
}

// Takes no lock itself, because the caller already holds the mutex under which the accept loop
// reads and clears `hello_by`.
void note_hello_received(TransferSession& session, std::uint64_t number) {
    for (auto& entry : session.live)
        if (entry.number == number) entry.hello_by.reset();
}

}  // namespace orva::core
