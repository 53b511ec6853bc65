/*
 * Connects the service to its relay threads, which meet computers elsewhere and must pass them to
 * the service thread. Both the home and a join get a sink: it sends a met socket down the join
 * channel, pushes reports into the event queue and tells the threads when the service is stopping.
 * The two public functions gather keys and timers from the service state and leave the relay work
 * to the reach and link layers.
 */
#include "phone/service_relay.hpp"

#include "link/codes.hpp"
#include "phone/host_connection.hpp"
#include "reach/relay_meetings.hpp"

namespace orva::core {

namespace {

/// The service's side of the home and join threads: meetings into the join channel, reports
/// into the phone's event queue.
class ServiceRelaySink final : public RelayMeetingSink {
public:
    ServiceRelaySink(Sender<ComputerConnection> joins, std::shared_ptr<ServiceShared> shared)
        : joins_(std::move(joins)), shared_(std::move(shared)) {}

    bool hand_over(Socket socket, std::optional<PublicKey32> expected_computer) override {
        // Without an expected key the flag is false and the zero key is a mere filler, so the flag
        // must be read before the key.
        ComputerConnection connection{ComputerConnection::Kind::Joined, Transport(std::move(socket)),
                                      expected_computer.has_value(), expected_computer.value_or(PublicKey32{})};
        return joins_.send(std::move(connection));
    }
    bool stopping() const override { return shared_->stop.load(); }
    void home_ended(const CoreError& error) override { shared_->events.push(home_failed_event(error)); }
    void join_dialing() override { shared_->events.push(join_dialing_event()); }
    void join_failed(const CoreError& error) override { shared_->events.push(join_failed_event(error)); }

private:
    Sender<ComputerConnection> joins_;
    std::shared_ptr<ServiceShared> shared_;
};

// The sink has its own sender and its own share of the shared state, not a reference to the
// service, so a relay thread can hold it independently.
std::shared_ptr<RelayMeetingSink> sink_of(CarryOnServiceState& service) {
    return std::make_shared<ServiceRelaySink>(service.joins, service.shared);
}

}  // namespace

void restart_relay_home(CarryOnServiceState& service, std::optional<std::string_view> relay_address) {
    // The sink reads the stop flag and pushes events through shared, so without it no home can be
    // started.
    if (!service.shared) return;
    RelayHomeStart start{sink_of(service), derive_cloud_auth_key(service.context->key), service.phone_key,
                         service.context->timers.relay};
    restart_relay_home(service.relay_home, relay_address, start);
}

Status accept_connection_code(CarryOnServiceState& service, std::string_view code_text, std::string_view own_server) {
    return accept_connection_code(code_text, own_server, [&](RelayJoin join) {
        start_relay_join(RelayJoinStart{sink_of(service), derive_cloud_auth_key(service.context->key),
                                        std::move(join.server), join.computer_key, join.meeting_id, join.accepted_at,
                                        service.context->timers.relay});
    });
}

}  // namespace orva::core
