#include "reach/tls_pump.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fcntl.h>

#include "base/channel.hpp"
#include "base/threads.hpp"
#include "reach/socket_io.hpp"

namespace orva::core {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 16'384;
constexpr auto kBackOff = 5ms;

struct PumpShared {
    explicit PumpShared(TlsClient tls) : client(std::move(tls)) {}
    std::mutex mutex;
    TlsClient client;  // guarded by `mutex`
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<bool> writer_stopped{false};
};

namespace pump_message {
struct Data {
    Bytes plaintext;
};
struct Flush {};
struct Close {};
}  // namespace pump_message

using PumpMessage = std::variant<pump_message::Data, pump_message::Flush, pump_message::Close>;

std::optional<Socket> duplicate(const Socket& socket) {
    int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return Socket(fd);
}

/// Server to user: records from the network, plaintext into the pump end.
void tls_pump_from_socket(std::shared_ptr<PumpShared> shared, Socket network, Sender<PumpMessage> writer,
                          Socket pump_end) {
    std::array<std::uint8_t, kChunk> buffer;
    Bytes plaintext;
    bool first = true;  // the handshake may have left records in the client already
    while (true) {
        ByteView input;
        if (!first) {
            auto n = socket_recv(network.fd(), buffer);
            if (!n || *n == 0) break;
            input = ByteView(buffer).first(*n);
        }
        first = false;
        bool alive;
        bool reply;
        {
            std::lock_guard lock(shared->mutex);
            alive = shared->client.receive(input, plaintext);
            reply = shared->client.has_records();
        }
        if (reply) (void)writer.send(pump_message::Flush{});
        if (!plaintext.empty()) {
            if (!socket_send_all(pump_end.fd(), plaintext)) break;
            plaintext.clear();
        }
        if (!alive) break;
    }
    socket_shutdown(pump_end.fd());
    (void)writer.send(pump_message::Close{});
}

/// User to writer: plaintext from the pump end, held back while more than the limit is in flight.
void tls_pump_local_reader(std::shared_ptr<PumpShared> shared, Socket pump_end, Sender<PumpMessage> writer) {
    std::array<std::uint8_t, kChunk> buffer;
    while (true) {
        while (!tls_pump_may_read(shared->in_flight.load()) && !shared->writer_stopped.load())
            std::this_thread::sleep_for(kBackOff);
        auto n = socket_recv(pump_end.fd(), buffer);
        if (!n || *n == 0) break;
        shared->in_flight.fetch_add(*n);
        if (!writer.send(pump_message::Data{Bytes(buffer.begin(), buffer.begin() + *n)})) break;
    }
    (void)writer.send(pump_message::Close{});
}

/// Everything that goes out: the user's plaintext as records, the client's own replies, and at
/// the end the closing alert; then both sockets are shut down.
void tls_pump_to_socket(std::shared_ptr<PumpShared> shared, Receiver<PumpMessage> messages, Socket network,
                        Socket pump_end) {
    while (true) {
        auto message = messages.recv();
        if (!message) break;
        Bytes records;
        if (auto* data = std::get_if<pump_message::Data>(&*message)) {
            bool taken;
            {
                std::lock_guard lock(shared->mutex);
                taken = shared->client.send(data->plaintext);
                records = shared->client.take_records();
            }
            bool sent = socket_send_all(network.fd(), records).has_value();
            shared->in_flight.fetch_sub(data->plaintext.size());
            if (!taken || !sent) break;
        } else if (std::holds_alternative<pump_message::Flush>(*message)) {
            {
                std::lock_guard lock(shared->mutex);
                records = shared->client.take_records();
            }
            if (!socket_send_all(network.fd(), records)) break;
        } else {
            {
                std::lock_guard lock(shared->mutex);
                shared->client.close();
                records = shared->client.take_records();
            }
            (void)socket_send_all(network.fd(), records);
            break;
        }
    }
    shared->writer_stopped.store(true);
    socket_shutdown(network.fd());
    socket_shutdown(pump_end.fd());
}

}  // namespace

void start_tls_pumps(TlsClient client, Socket network, Socket pump_end) {
    // Handles kept here only to shut everything down when a pump cannot be started.
    auto network_guard = duplicate(network);
    auto pump_guard = duplicate(pump_end);
    auto network_reader = duplicate(network);
    auto pump_reader = duplicate(pump_end);
    auto pump_local = duplicate(pump_end);
    if (!network_guard || !pump_guard || !network_reader || !pump_reader || !pump_local) {
        socket_shutdown(network.fd());
        socket_shutdown(pump_end.fd());
        return;
    }
    auto shared = std::make_shared<PumpShared>(std::move(client));
    auto [sender, receiver] = make_channel<PumpMessage>();
    bool started = start_detached([shared, receiver = std::move(receiver), network = std::move(network),
                                   pump_end = std::move(pump_end)]() mutable {
                       tls_pump_to_socket(shared, std::move(receiver), std::move(network), std::move(pump_end));
                   }).has_value() &&
                   start_detached([shared, network = std::move(*network_reader), sender,
                                   pump_end = std::move(*pump_reader)]() mutable {
                       tls_pump_from_socket(shared, std::move(network), sender, std::move(pump_end));
                   }).has_value() &&
                   start_detached([shared, pump_end = std::move(*pump_local), sender]() mutable {
                       tls_pump_local_reader(shared, std::move(pump_end), sender);
                   }).has_value();
    if (!started) {
        socket_shutdown(network_guard->fd());
        socket_shutdown(pump_guard->fd());
    }
}

}  // namespace orva::core
