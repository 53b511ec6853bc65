/*
 * Runs both ends of a one-file transfer between two phones. The fetching side connects, pins the
 * key from the code and sends a hello; the serving side claims the session for that hello, and
 * both show codes. The serving side sends its offer once its own user has confirmed, and the
 * fetching side accepts once its user has too; then come the data pieces, an end mark and the
 * result. Both report through the session, whose phase, claim and file details change under its
 * mutex, while the byte counts and the cancel flag are atomic.
 */
#include "share/transfer_exchange.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "crypto/keys.hpp"
#include "reach/tcp_connect.hpp"
#include "share/media_cleaner.hpp"

namespace orva::core {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 5s;
constexpr auto kDataTimeout = 30s;

/// The seconds as a timeout, held short of overflowing the milliseconds.
std::chrono::milliseconds seconds_timeout(std::uint64_t seconds) {
    // The cap gives 10^12 milliseconds, well inside 64 bits, while 30 seconds pass through as
    // 30000.
    constexpr std::uint64_t kLongest = 1'000'000'000;
    return std::chrono::seconds(std::min(seconds, kLongest));
}

Result<WireMessage> receive_message(Link& link) {
    auto frame = ORVA_TRY(link_recv(link.reader));
    return decode_message(frame);
}

/// Keeps a connection's transport in the session's live list while the exchange runs.
class LiveConnection {
public:
    LiveConnection(TransferSession& session, std::uint64_t number) : session_(session), number_(number) {}
    // A copy would remove the same number a second time, and while the first exchange is still
    // running.
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;
    ~LiveConnection() { remove_live_connection(session_, number_); }

private:
    TransferSession& session_;
    std::uint64_t number_;
};

/// Registers the transport with the session; "cancelled" when the session has ended already.
Result<std::uint64_t> register_connection(TransferSession& session, const Transport& transport,
                                          std::optional<std::chrono::steady_clock::time_point> hello_by = {}) {
    // The session gets a clone, so this has to happen before the transport is moved into the link.
    auto number = add_live_connection(session, ORVA_TRY(transport_try_clone(transport)), hello_by);
    if (!number) return fail(CoreError::rejected("cancelled"));
    return *number;
}

/// The limits of a connection up to its hello: each read and write, and the whole handshake.
LinkSettings hello_settings(std::chrono::milliseconds limit) {
    // The deadline is fixed now, so a peer that sends a little just inside each timeout still runs
    // out of time.
    return LinkSettings{.timeout = limit, .deadline = std::chrono::steady_clock::now() + limit};
}

bool cancelled(const TransferSession& session) { return session.cancel.load(); }

}  // namespace

std::array<std::uint8_t, 32> sha256_file(ByteView bytes) { return sha256(bytes); }

// The digest covers the bytes as they were sent, so it is compared before cleaning. The returned
// bytes may differ from the offered size and digest.
Result<SecretBytes> check_received_file(std::uint32_t offered_size, const std::array<std::uint8_t, 32>& digest,
                                        ByteView received) {
    if (received.size() != offered_size) return fail(CoreError::rejected("the file arrived incomplete"));
    if (sha256_file(received) != digest) return fail(CoreError::rejected("the file arrived damaged"));
    auto cleaned = ORVA_TRY(clean_media(received));
    return std::move(cleaned.bytes);
}

Status serve_offer_connection(TransferSession& session, Socket socket, const OfferRecord& offer, bool& claimed) {
    // Stays false for each failure before the claim, and stays true if the exchange fails after
    // it, so the caller can tell whether this connection used up the code.
    claimed = false;
    Transport transport(std::move(socket));
    auto settings = hello_settings(offer.hello_timeout);
    auto number = ORVA_TRY(register_connection(session, transport, settings.deadline));
    LiveConnection live(session, number);

    auto link = ORVA_TRY(accept_link(std::move(transport), offer.identity, settings));
    auto hello = ORVA_TRY(receive_message(link));
    auto* greeting = std::get_if<TransferHello>(&hello);
    if (greeting == nullptr || greeting->transfer_id != offer.transfer_id)
        return fail(CoreError::rejected("not the phone this code was for"));
    {
        // The test and the claim share one lock: if two phones send the right transfer id, the
        // second finds claimed set and is refused. The hello is noted first, even for a connection
        // that is then refused.
        std::lock_guard lock(session.mutex);
        note_hello_received(session, number);
        if (session.claimed || session.phase == TransferPhase::Failed || cancelled(session))
            return fail(CoreError::rejected("the code was already used"));
        session.claimed = true;
        claimed = true;
    }

    ORVA_TRY(show_transfer_codes(session, link));
    std::uint64_t window = 0;
    {
        std::lock_guard lock(session.mutex);
        window = session.confirm_window;
    }
    // The next read waits for a person on the other phone, so it must outlast the confirm window:
    // a window of 60 gives 65 seconds.
    ORVA_TRY(transport_set_read_timeout(link.transport, seconds_timeout(window + 5)));
    ORVA_TRY(transport_set_write_timeout(link.transport, kTransportTimeout));
    if (!ORVA_TRY(await_transfer_answer(session))) {
        // The other side is waiting for an offer at this point; the Bye ends that wait before its
        // timeout.
        ORVA_TRY(send_message(link.writer, Bye{bye::kNotApproved}));
        return fail(CoreError::rejected("you said the codes do not match"));
    }

    // The name, size and digest leave this phone only after its user has confirmed the codes.
    ORVA_TRY(send_message(link.writer,
                          FileOffer{static_cast<std::uint32_t>(offer.bytes.size()), offer.sha256, offer.name}));
    auto reply = ORVA_TRY(receive_message(link));
    if (auto* answer = std::get_if<OfferAnswer>(&reply)) {
        if (!answer->accepted) return fail(CoreError::rejected("the other phone did not accept the file"));
    } else if (std::holds_alternative<Bye>(reply)) {
        return fail(CoreError::rejected("the other phone did not accept the file"));
    } else {
        return fail(CoreError::rejected("the other phone answered wrongly"));
    }

    ORVA_TRY(transport_set_read_timeout(link.transport, kDataTimeout));
    set_transfer_phase(session, TransferPhase::Transferring);
    ByteView rest(offer.bytes);
    // An empty file skips the loop and sends just FileEnd. Cancel is looked at between pieces, and
    // done grows only after a piece was sent, so it counts sent bytes, not bytes the other phone
    // has confirmed.
    while (!rest.empty()) {
        if (cancelled(session)) return fail(CoreError::rejected("cancelled"));
        auto piece = rest.first(std::min(rest.size(), kMaxFileDataBytes));
        ORVA_TRY(send_message(link.writer, FileData{to_secret(piece)}));
        session.done.fetch_add(piece.size());
        rest = rest.subspan(piece.size());
    }
    ORVA_TRY(send_message(link.writer, FileEnd{}));

    // Sending everything is not enough for Done: the other side must first report that the file
    // passed its checks and was stored.
    auto result = ORVA_TRY(receive_message(link));
    auto* kept = std::get_if<FileResult>(&result);
    if (kept == nullptr || !kept->kept) return fail(CoreError::rejected("the other phone could not keep the file"));
    set_transfer_phase(session, TransferPhase::Done);
    return {};
}

Status fetch_offered_file(TransferSession& session, const SendCode& code, const TransferOptions& options) {
    auto socket = tcp_connect(IpAddress::v4_from(code.address.data()), code.port, kConnectLimit);
    if (!socket) return fail(CoreError::rejected("could not reach the other phone: are you on the same network?"));
    Transport transport(std::move(*socket));
    // Registration also catches a session that ended while the connect above was still waiting.
    LiveConnection live(session, ORVA_TRY(register_connection(session, transport)));

    constexpr auto wrong_phone = CoreError::rejected("this is not the phone the code was for");
    auto identity = ORVA_TRY(new_link_identity());
    auto settings = hello_settings(options.hello_timeout);
    settings.responder_pin = code.key;
    auto connected = connect_link(std::move(transport), identity, settings);
    // A pin mismatch gets the same words as the key comparison below; other link errors pass
    // through unchanged.
    if (!connected) return fail(is_link_pin_mismatch(connected.error()) ? wrong_phone : connected.error());
    Link link = std::move(*connected);
    if (link.peer_static != code.key) return fail(wrong_phone);

    ORVA_TRY(send_message(link.writer, TransferHello{code.transfer_id}));
    ORVA_TRY(show_transfer_codes(session, link));
    ORVA_TRY(transport_set_read_timeout(link.transport, seconds_timeout(options.confirm_window + 5)));
    ORVA_TRY(transport_set_write_timeout(link.transport, kTransportTimeout));

    auto first = ORVA_TRY(receive_message(link));
    // offer points into first and is read until the end of the function, so first must not be
    // moved or assigned again.
    auto* offer = std::get_if<FileOffer>(&first);
    if (offer == nullptr) {
        if (std::holds_alternative<Bye>(first)) return fail(CoreError::rejected("the other phone stopped"));
        return fail(CoreError::rejected("the other phone sent something unexpected"));
    }
    {
        // The offer is stored before the user's answer is awaited, so its name and size can be
        // shown with the question. The name comes from the other phone and goes through
        // safe_file_name first.
        std::lock_guard lock(session.mutex);
        session.offered = OfferedFile{safe_file_name(offer->name), offer->size};
        session.total.store(offer->size);
    }
    session.changed.notify_all();

    // A file this side could not keep is refused before it is accepted, so the other side never
    // hears that it was kept.
    if (offer->size > options.max_received_bytes) {
        ORVA_TRY(send_message(link.writer, OfferAnswer{false}));
        return fail(CoreError::rejected("this phone cannot keep a file this big"));
    }
    if (!ORVA_TRY(await_transfer_answer(session))) {
        ORVA_TRY(send_message(link.writer, OfferAnswer{false}));
        return fail(CoreError::rejected("you said the codes do not match"));
    }
    ORVA_TRY(send_message(link.writer, OfferAnswer{true}));
    ORVA_TRY(transport_set_read_timeout(link.transport, kDataTimeout));
    set_transfer_phase(session, TransferPhase::Transferring);

    SecretBytes file;
    // The size was held to max_received_bytes above, so the other phone cannot ask for a larger
    // reservation than that.
    file.reserve(offer->size);
    while (true) {
        if (cancelled(session)) return fail(CoreError::rejected("cancelled"));
        auto message = ORVA_TRY(receive_message(link));
        if (auto* data = std::get_if<FileData>(&message)) {
            // With 10 bytes offered and 8 held, a piece of 2 fits and a piece of 3 is refused
            // before it is added. Too few bytes are noticed only at FileEnd, by
            // check_received_file.
            if (file.size() + data->data.size() > offer->size)
                return fail(CoreError::rejected("the other phone sent more than it offered"));
            file.insert(file.end(), data->data.begin(), data->data.end());
            session.done.store(file.size());
            continue;
        }
        if (!std::holds_alternative<FileEnd>(message))
            return fail(CoreError::rejected("the other phone sent something unexpected"));

        auto kept = check_received_file(offer->size, offer->sha256, file);
        if (!kept) {
            // Tells the sender at once, so it does not sit out its read timeout waiting for a
            // result.
            ORVA_TRY(send_message(link.writer, FileResult{false}));
            return fail(kept.error());
        }
        // The file is the session's before the other side hears that it was kept: a cancel after
        // this point finds the session done and leaves the file to be taken.
        {
            std::lock_guard lock(session.mutex);
            // Returning here sends no result, so the sender does not reach Done for a file this
            // session did not take.
            if (session.phase == TransferPhase::Failed || cancelled(session))
                return fail(CoreError::rejected("cancelled"));
            session.received = ReceivedFile{session.offered->name, std::move(*kept)};
            session.phase = TransferPhase::Done;
        }
        // The result that follows may fail to send without changing the outcome, since the file is
        // already stored here.
        session.changed.notify_all();
        (void)send_message(link.writer, FileResult{true});
        return {};
    }
}

std::string_view transfer_link_error_text(const CoreError& error) {
    switch (error.kind()) {
        case CoreError::Kind::Crypto: return "the secure connection could not be set up";
        case CoreError::Kind::Format: return "the other phone sent something Orva does not understand";
        case CoreError::Kind::Io: return "the connection was lost";
        // Rejected errors carry their own sentence for the user, such as those made above, so
        // their text is returned as it is.
        case CoreError::Kind::Rejected: break;
    }
    return error.text();
}

}  // namespace orva::core
