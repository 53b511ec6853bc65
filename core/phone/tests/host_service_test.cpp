// ctest-labels: threads
#include "phone/host_service.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "phone/host_session.hpp"
#include "wallet/migration.hpp"
#include "link/passkey_records.hpp"
#include "phone/phone_items.hpp"
#include "wallet/rollback.hpp"
#include "support/fake_file_ops.hpp"
#include "support/host_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace orva::core;
using namespace orva::test;

namespace {

/// A computer that speaks the session protocol by hand over the service's pipe.
struct RawComputer {
    Link link;

    // Opens the link but sends no Hello, so a test can stop or drop the visit at that early point.
    static std::optional<RawComputer> connect(CarryOnServiceState& service) {
        auto link = connect_carry_on_service(service.local_pipe);
        if (!link) return std::nullopt;
        return RawComputer{std::move(*link)};
    }
    Status send(const WireMessage& message) { return send_message(link.writer, message); }
    Status hello() {
        PublicKey32 device_key;
        device_key.fill(0xd0);
        return send(HelloComputer{{1, 2, 3}, device_key, false, false});
    }
    // A broken link and a message that cannot be decoded both come back as errors, and until
    // treats either as the end.
    Result<WireMessage> recv() {
        auto plaintext = link_recv(link.reader);
        if (!plaintext) return fail(plaintext.error());
        return decode_message(*plaintext);
    }
    /// Reads until the first message for which `match` holds; gives it, or none when the link ends.
    std::optional<WireMessage> until(const std::function<bool(const WireMessage&)>& match) {
        // Messages that do not match are thrown away, so wait for them in the order in which they
        // arrive.
        for (;;) {
            auto message = recv();
            if (!message) return std::nullopt;
            if (match(*message)) return std::move(*message);
        }
    }
    /// A computer whose Hello the phone has answered.
    static std::optional<RawComputer> admitted(CarryOnServiceState& service) {
        auto raw = connect(service);
        if (!raw || !raw->hello()) return std::nullopt;
        // Stops right after the reply; the items the phone pushes next are still unread on the
        // link.
        auto reply = raw->until([](const WireMessage& m) { return std::holds_alternative<HelloPhone>(m); });
        if (!reply) return std::nullopt;
        return raw;
    }
    /// The reason of the first Bye, or -1 when the link ends without one.
    int bye_reason() {
        auto bye = until([](const WireMessage& m) { return std::holds_alternative<Bye>(m); });
        // Telling -1 apart matters because a normal Bye has reason 0.
        return bye ? std::get<Bye>(*bye).reason : -1;
    }
};

/// Saves statistics that say a session is still open, as a run stopped during a visit leaves them.
Status leave_a_session_open(Vault& vault) {
    PhoneStats stats;
    // One session and no ends: the record's rule that ends may not outnumber sessions holds now
    // and still holds once this one is counted as interrupted.
    stats.sessions = 1;
    stats.open = true;
    // This only leaves a pending change in the Vault; the save on the next line makes it last.
    ORVA_TRY(save_stats(vault, fixture_wallet_key(), stats));
    return vault_save(vault, fixture_wallet_key());
}

template <typename T>
bool is(const WireMessage& message) {
    return std::holds_alternative<T>(message);
}

TEST(Intake, TheThirtyThirdOutstandingRequestEndsTheSession) {
    auto service = start_fixture_service(fixture_vault({{9, 2, "wallet/big", Bytes(kMaxJournalPayloadBytes, 7)}}));
    Owner owner(service);
    auto raw = RawComputer::admitted(*service);
    ASSERT_TRUE(raw);
    // The first answer is 16 MiB long, so it is still being sent while the others queue up.
    for (std::uint32_t id = 1; id <= 33; ++id) ASSERT_TRUE(raw->send(GetItem{id, 9}));
    // Nothing was read while the 33 requests went out, so this skips whatever part of the answers
    // came before the Bye.
    EXPECT_EQ(raw->bye_reason(), bye::kError);
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    EXPECT_EQ(owner.count("rejected: too many requests"), 1u);
}

TEST(Intake, ThirtyTwoOutstandingRequestsAreAllAnswered) {
    // Each answer is 64 pieces long, so the first is still being sent when the 32nd arrives.
    auto service = start_fixture_service(fixture_vault({{9, 2, "wallet/big", Bytes(1024 * 1024, 7)}}));
    Owner owner(service);
    auto raw = RawComputer::admitted(*service);
    ASSERT_TRUE(raw);
    for (std::uint32_t id = 1; id <= 32; ++id) ASSERT_TRUE(raw->send(GetItem{id, 9}));
    int answers = 0;
    while (answers < 32) {
        auto start = raw->until([](const WireMessage& m) { return is<ItemStart>(m) || is<Bye>(m); });
        // Waiting for a Bye as well makes a session that ends early fail here at once.
        ASSERT_TRUE(start && is<ItemStart>(*start));
        // The phone also pushes items on its own after the Hello. A start with request id 0 is not
        // an answer to one of the 32 requests and is not counted.
        if (std::get<ItemStart>(*start).request_id != 0) ++answers;
    }
    ASSERT_TRUE(raw->send(Bye{0}));
    EXPECT_EQ(raw->bye_reason(), bye::kNormal);
}

TEST(Intake, TheNinthPendingStepUpIsRefusedAtOnce) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    // The owner leaves the questions open, so they pile up as pending.
    owner.answer_questions = false;
    auto raw = RawComputer::admitted(*service);
    ASSERT_TRUE(raw);
    for (std::uint32_t id = 1; id <= 9; ++id) ASSERT_TRUE(raw->send(StepUpRequest{id, "bank.example"}));
    auto answer = raw->until(is<StepUpAnswer>);
    ASSERT_TRUE(answer);
    // Requests 1 to 8 wait for the owner, so the first answer to arrive is the refusal of the
    // ninth.
    EXPECT_EQ(std::get<StepUpAnswer>(*answer), (StepUpAnswer{9, false}));
    ASSERT_TRUE(raw->send(Bye{0}));
    EXPECT_EQ(raw->bye_reason(), bye::kNormal);
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    // The ninth was refused without reaching the owner's screen.
    EXPECT_EQ(owner.count("\"type\":\"stepup\""), 8u);
    EXPECT_EQ(service->shared->questions.stepups.size(), 0u);  // the visit's questions are dropped
}

TEST(Intake, TheNinthPendingPasskeyRequestIsRefusedAtOnce) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    owner.answer_questions = false;
    auto raw = RawComputer::admitted(*service);
    ASSERT_TRUE(raw);
    // One encoded request serves all nine messages; the request id alone tells them apart.
    auto record = *encode_passkey_request(create_request());
    for (std::uint32_t id = 1; id <= 9; ++id) {
        ASSERT_TRUE(raw->send(PasskeyRequest{id, SecretBytes(record.begin(), record.end())}));
    }
    auto answer = raw->until(is<PasskeyAnswer>);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<PasskeyAnswer>(*answer).request_id, 9u);
    auto response = decode_passkey_response(std::get<PasskeyAnswer>(*answer).record);
    ASSERT_TRUE(response);
    // The refusal is a status inside the record, so the answer must still decode as a proper
    // response.
    EXPECT_EQ(response->status, passkey_status::kRefused);
    ASSERT_TRUE(raw->send(Bye{0}));
    EXPECT_EQ(raw->bye_reason(), bye::kNormal);
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    // As with step-ups, eight questions were shown and the ninth was not.
    EXPECT_EQ(owner.count("\"type\":\"passkey\""), 8u);
}

TEST(Flood, AComputerSendingFasterThanThePhoneSavesIsSlowedNotCutOff) {
    for (Over over : {Over::Pipe, Over::Tcp}) {
        auto timers = fixture_timers();
        timers.reader_limit = 2 * kMaxFrameBody;  // two frames: the reader must wait while entries are saved
        auto service = start_fixture_service(fixture_vault({}), timers);
        Owner owner(service);
        Computer computer;
        ASSERT_TRUE(computer.start(*service, over));
        ASSERT_TRUE(computer.until("ClassDone 255"));
        constexpr int kEntries = 24;
        for (int i = 0; i < kEntries; ++i) {
            // 24 entries of 1 MiB each are far more than the two frames the reader may hold, so
            // the phone has to slow the computer down many times.
            ASSERT_TRUE(record_put(*computer.session, 0, 2, "wallet/file" + std::to_string(i),
                                   Bytes(1024 * 1024, std::uint8_t(i))));
        }
        for (int i = 1; i <= kEntries; ++i) {
            // The acknowledgements are expected in sequence order. The space after the number
            // keeps entry 1 from being mistaken for 10 to 19.
            ASSERT_TRUE(computer.until("EntryAcked " + std::to_string(i) + " "))
                << ::testing::PrintToString(computer.seen);
        }
        close_when_done(*computer.session);
        EXPECT_EQ(computer.finish().back(), "Ended 0");
    }
}

// Runs the phone's link reader by itself, without a service, with room for 64 bytes in flight and
// a stall limit of 100 ms.
TEST(Flood, APeerWhoseFramesAreNeverTakenIsCutOffAfterTheStall) {
    auto [computer_end, phone_end] = pipe_pair();
    auto phone_identity = *new_link_identity();
    std::optional<Result<Link>> phone_link;
    // Each side of the handshake waits for the other, so the phone's side needs its own thread. It
    // is joined before phone_link is read.
    std::thread responder([&] {
        phone_link = accept_link(Transport(std::move(phone_end)), phone_identity.private_key);
    });
    auto computer_identity = *new_link_identity();
    auto computer_link = connect_link(Transport(std::move(computer_end)), computer_identity.private_key);
    responder.join();
    ASSERT_TRUE(computer_link);
    ASSERT_TRUE(*phone_link);

    auto [sender, receiver] = make_channel<HostInput>();
    std::atomic<std::uint64_t> in_flight{0};
    std::thread reader([&, sender = sender] {
        host_link_reader(std::move((*phone_link)->reader), sender, in_flight, 64, 100ms);
    });
    // The reader thread has its own copy; dropping this one leaves the reader as the channel's
    // last sender.
    sender = Sender<HostInput>();
    // The phone may cut the link before the twentieth message, so a failed send is no failure of
    // the test.
    for (std::uint64_t i = 0; i < 20; ++i) (void)send_message(computer_link->writer, Ping{i});
    std::optional<CoreError> ended;
    std::size_t messages = 0;
    while (!ended) {
        auto item = receiver.recv_for(5s);
        ASSERT_TRUE(item);
        // Taking an item from the channel does not lower in_flight here. That is what the reader
        // sees as a peer whose frames are not taken, and it gives up after the stall.
        auto& read = std::get<ReaderItem>(*item);
        if (read.message) {
            ++messages;
        } else {
            ended = read.message.error();
        }
    }
    EXPECT_EQ(*ended, CoreError::rejected("peer is flooding the link"));
    EXPECT_GT(messages, 0u);
    // Some messages pass before the room is used up, but the twentieth must not: the reader has to
    // stop in between.
    EXPECT_LT(messages, 20u);
    // The limit holds for what was let in, not just for when the reader begins to wait.
    EXPECT_LE(in_flight.load(), 64u);
    transport_shutdown(computer_link->transport);
    reader.join();
}

TEST(Drops, ALinkDroppedAtAnyStageEndsOnlyThatVisit) {
    auto timers = fixture_timers();
    timers.approval_wait = 300ms;
    auto service = start_fixture_service(fixture_vault({{11, 2, "wallet/notes", Bytes(3'000'000, 1)}}), timers);
    Owner owner(service);
    auto ended = [&] { return owner.count("\"type\":\"ended\""); };
    auto wait_ended = [&](std::size_t count) {
        // Polls up to 2000 times with 5 ms between, about ten seconds, because the end is reported
        // from the service's side after the link drops.
        for (int i = 0; i < 2000 && ended() < count; ++i) std::this_thread::sleep_for(5ms);
        return ended() >= count;
    };
    // Counts the visits dropped so far; each block raises it by one and waits for that many ends,
    // so the stages cannot overlap.
    std::size_t visits = 0;

    {  // before the Hello
        auto raw = RawComputer::connect(*service);
        ASSERT_TRUE(raw);
        transport_shutdown(raw->link.transport);
        ASSERT_TRUE(wait_ended(++visits));
    }
    {  // while the owner is asked
        // With -1 the owner leaves the question open, so the drop falls into the wait for an
        // answer.
        owner.approval = -1;
        auto link = connect_computer(*service, Over::Tcp, *new_link_identity());
        ASSERT_TRUE(link);
        PublicKey32 device_key{};
        ASSERT_TRUE(send_message(link->writer, HelloComputer{{4}, device_key, false, false}));
        ASSERT_TRUE(owner.wait_for("\"type\":\"approve\""));
        transport_shutdown(link->transport);
        ASSERT_TRUE(wait_ended(++visits));
        owner.approval = 1;
    }
    {  // during the push
        auto raw = RawComputer::connect(*service);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->hello());
        // The stored item of 3,000,000 bytes takes many pieces, so its start shows that the push
        // is still under way.
        ASSERT_TRUE(raw->until(is<ItemStart>));
        transport_shutdown(raw->link.transport);
        ASSERT_TRUE(wait_ended(++visits));
    }
    {  // in the middle of a journal entry's stream
        auto raw = RawComputer::connect(*service);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->hello());
        ASSERT_TRUE(raw->until(is<HelloPhone>));
        // Announces 1000 bytes, of which the next line sends 100, so the phone is left holding an
        // unfinished entry.
        ASSERT_TRUE(raw->send(JournalPush{1, 1, false, 0, 1, 1000, SecretString("wallet/display")}));
        ASSERT_TRUE(raw->send(StreamData{1, SecretBytes(100, 3)}));
        transport_shutdown(raw->link.transport);
        ASSERT_TRUE(wait_ended(++visits));
    }
    // Each of the four drops was reported as a visit that did not end well.
    EXPECT_EQ(owner.count("\"ok\":false"), visits);
    {
        // The service thread uses the same Wallet, so a test must take the lock before looking
        // into it.
        std::lock_guard lock(service->context->wallet_mutex);
        // The entry cut off after 100 bytes left no item behind.
        EXPECT_FALSE(find_item_id_by_name(service->context->wallet, "wallet/display"));
    }
    for (Over over : {Over::Pipe, Over::Tcp}) {  // the service still serves both slots
        Computer computer;
        ASSERT_TRUE(computer.start(*service, over));
        ASSERT_TRUE(computer.until("ClassDone 255"));
        close_when_done(*computer.session);
        EXPECT_EQ(computer.finish().back(), "Ended 0");
    }
}

TEST(Faults, ADamagedHostStateEndsTheSessionWithBye2) {
    // The Wallet itself opens; it is the content of item 0 that cannot be read as a host state.
    auto service = start_fixture_service(fixture_vault({{0, 0, "host/state", Bytes{0xff, 0xff, 0xff}}}));
    Owner owner(service);
    for (Over over : {Over::Pipe, Over::Tcp}) {
        Computer computer;
        ASSERT_TRUE(computer.start(*service, over));
        // Over the pipe as over the network, the computer is told the reason instead of just
        // losing the link.
        EXPECT_EQ(computer.finish().back(), "Ended 2");
    }
    ASSERT_TRUE(owner.wait_for("{\"type\":\"ended\",\"local\":false,\"ok\":false,\"reason\":\"malformed input\"}"));
    // The damaged state ends the visit before the owner is bothered with a question.
    EXPECT_EQ(owner.count("\"type\":\"approve\""), 0u);
}

TEST(Faults, AWriteFailureIsNeverAcknowledgedAndLeavesNothingBehind) {
    FakeFileOps files;
    // The Wallet lives in the fake files, so the test can make a chosen file operation fail.
    auto vault = open_wallet_migrating("/wallet", fixture_wallet_key(), files);
    ASSERT_TRUE(vault);
    auto service = start_fixture_service(std::move(*vault));
    Owner owner(service);
    Computer computer;
    ASSERT_TRUE(computer.start(*service, Over::Tcp));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    auto arm = [&](std::uint64_t call) {  // the Wallet lock guards every use of the files
        std::lock_guard lock(service->context->wallet_mutex);
        files.fail_call(call, FaultMode::Error);
    };
    // Armed after the push is done, so the fault strikes the next file call, the work for the
    // entry recorded below, and not the admission.
    arm(1);
    ASSERT_TRUE(record_put(*computer.session, 0, 1, "wallet/display", text_bytes("d")));
    // The session ends with the phone's fatal error, so the computer keeps its entry as not
    // acknowledged.
    EXPECT_EQ(computer.finish().back(), "LinkLost rejected: host reported a fatal error");
    // Wait for the visit to be over before the fault is taken away with 0, so that the recovery is
    // not mixed with the failing visit.
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    arm(0);
    {
        std::lock_guard lock(service->context->wallet_mutex);
        EXPECT_FALSE(find_item_id_by_name(service->context->wallet, "wallet/display"));
    }
    Computer again;
    // The same link and device identity come back, so the phone finds the browser it already knows
    // and reports that browser's last applied sequence.
    again.identity = std::move(computer.identity);
    again.device = std::move(computer.device);
    ASSERT_TRUE(again.start(*service, Over::Tcp));
    EXPECT_TRUE(again.next().ends_with(" L=0 guest=0"));  // the failed change was not recorded
}

TEST(Stop, StoppingWhileTheOwnerIsAskedDeniesAtOnce) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    owner.approval = -1;
    Computer computer;
    ASSERT_TRUE(computer.start(*service, Over::Tcp));
    ASSERT_TRUE(owner.wait_for("\"type\":\"approve\""));
    auto started = std::chrono::steady_clock::now();
    stop_carry_on_service(*service);
    // The owner gives no answer here, so a quick return shows that the stop itself ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // The computer sees the same ending as after a denial by the owner.
    EXPECT_EQ(computer.finish().back(), "Ended 1");
    // Once stopped, the service can neither be made to listen again nor be reached through its
    // pipe.
    EXPECT_FALSE(relisten(*service, std::nullopt));
    auto late = connect_carry_on_service(service->local_pipe);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), CoreError::rejected("the Dozid-Uv service has stopped"));
}

TEST(Stop, StoppingDuringANetworkSessionEndsItWithBye4) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    Computer remote;
    ASSERT_TRUE(remote.start(*service, Over::Tcp));
    ASSERT_TRUE(remote.until("ClassDone 255"));
    // The pipe session runs beside the network session, so the stop has to end both at once.
    Computer local;
    ASSERT_TRUE(local.start(*service, Over::Pipe));
    ASSERT_TRUE(local.until("ClassDone 255"));
    auto started = std::chrono::steady_clock::now();
    stop_carry_on_service(*service);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(remote.finish().back(), "Ended 4");
    // The pipe computer is not sent a reason; its link simply goes away.
    EXPECT_TRUE(local.finish().back().starts_with("LinkLost"));
}

TEST(Start, AnOlderCopyOfTheWalletIsRefused) {
    TempDir dir;
    auto path = dir / "wallet";
    {
        auto vault = open_wallet_migrating(path, fixture_wallet_key());
        ASSERT_TRUE(vault);
        ASSERT_TRUE(vault_save(*vault, fixture_wallet_key()));
    }
    // A counter of 1000 is far above that of a Wallet saved only while this test set it up, so the
    // file looks like an old copy.
    ASSERT_TRUE(write_rollback_record(rollback_record_path(path), fixture_wallet_key(), 1000));
    auto service = start_carry_on_service(path, fixture_wallet_key(), *new_link_identity(), ListenOption{});
    // The start itself fails, so no service ever runs on the older copy.
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(), CoreError::rejected("this is an older copy of your Wallet than this device last used"));
}

TEST(Start, ASessionLeftOpenCountsAsInterrupted) {
    TempDir dir;
    auto path = dir / "wallet";
    {
        auto vault = open_wallet_migrating(path, fixture_wallet_key());
        ASSERT_TRUE(vault);
        // The inner block closes this Vault before the service opens the same path.
        ASSERT_TRUE(leave_a_session_open(*vault));
    }
    auto service = start_carry_on_service(path, fixture_wallet_key(), *new_link_identity(), ListenOption{});
    ASSERT_TRUE(service);
    // An empty ListenOption opens no listener, which shows as port 0 here and in the event below.
    EXPECT_EQ(service_port(**service), 0);
    EXPECT_EQ(pop_phone_event(**service), "{\"type\":\"listening\",\"port\":0}");
    {
        std::lock_guard lock((*service)->context->wallet_mutex);
        auto stats = read_stats((*service)->context->wallet, fixture_wallet_key());
        EXPECT_EQ(stats.interrupted, 1u);
        EXPECT_FALSE(stats.open);
    }
    // A visit through the pipe then updates the rollback record to the Wallet's counter.
    Computer computer;
    ASSERT_TRUE(computer.start(**service, Over::Pipe));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    close_when_done(*computer.session);
    EXPECT_EQ(computer.finish().back(), "Ended 0");
    // Ends the service before its files are read, so the record and the Wallet are compared in
    // their final state.
    service->reset();
    auto stored = read_rollback_record(rollback_record_path(path), fixture_wallet_key());
    // Two things are checked: that reading worked, and that there was a record to read.
    ASSERT_TRUE(stored && *stored);
    auto reopened = open_wallet_migrating(path, fixture_wallet_key());
    ASSERT_TRUE(reopened);
    // A record above the Wallet's counter would make the next start refuse this Wallet as an older
    // copy.
    EXPECT_EQ(**stored, reopened->save_counter);
}

// The service has no error ring: what fails without ending anything reaches the phone's screen
// (and the shell's error ring, for the simulated phone) as a "problem" event.
TEST(Problems, AnInterruptedCountThatCannotBeSavedIsReported) {
    FakeFileOps files;
    auto vault = open_wallet_migrating("/wallet", fixture_wallet_key(), files);
    ASSERT_TRUE(vault);
    ASSERT_TRUE(leave_a_session_open(*vault));
    // Call 1 reads the statistics; from the save on nothing can be written.
    files.fail_call(2, FaultMode::Crash);
    auto service = start_fixture_service(std::move(*vault));
    ASSERT_TRUE(service);  // statistics never keep the Wallet from opening
    EXPECT_TRUE(files.fired());
    // The listening event comes first; the problem is queued behind it and does not hold the
    // service back.
    EXPECT_EQ(pop_phone_event(*service),
              "{\"type\":\"listening\",\"port\":" + std::to_string(service_port(*service)) + "}");
    EXPECT_EQ(pop_phone_event(*service),
              "{\"type\":\"problem\",\"text\":\"the visit left open by the last run could not be counted: "
              "I/O failure (network or storage)\"}");
    // Makes the files usable again after the crash, so that the statistics below can be read.
    files.restart();
    std::lock_guard lock(service->context->wallet_mutex);
    EXPECT_TRUE(read_stats(service->context->wallet, fixture_wallet_key()).open);  // the count was undone
}

TEST(Problems, TheVisitsEndRecordAndTheRollbackRecordThatCannotBeWrittenAreReported) {
    FakeFileOps files;
    // No listener is needed, since the visit below goes through the pipe.
    ListenOption no_listener;
    auto service = start_carry_on_service(std::filesystem::path("/wallet"), fixture_wallet_key(), *new_link_identity(),
                                          no_listener, fixture_timers(), files);
    ASSERT_TRUE(service);
    ASSERT_TRUE(files.peek("/wallet.ctr"));  // the rollback record, through the given files
    Owner owner(*service);
    Computer computer;
    ASSERT_TRUE(computer.start(**service, Over::Pipe));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    {
        std::lock_guard lock((*service)->context->wallet_mutex);  // it guards every use of the files
        files.fail_call(1, FaultMode::Crash);                     // nothing can be written from here on
    }
    close_when_done(*computer.session);
    // The computer's own ending stays normal: the failing records are the phone's affair and are
    // reported to the owner alone.
    EXPECT_EQ(computer.finish().back(), "Ended 0");
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    // Whichever of its reads and writes fails first gives the reason.
    EXPECT_EQ(owner.count("{\"type\":\"problem\",\"text\":\"the phone's record of the visit could not be saved: "), 1u)
        << ::testing::PrintToString(owner.events());
    EXPECT_EQ(owner.count("{\"type\":\"problem\",\"text\":\"the Wallet's rollback record could not be written: "
                          "I/O failure (network or storage)\"}"),
              1u);
    // Exactly the two problems above, so neither failure is reported twice or brings a third with
    // it.
    EXPECT_EQ(owner.count("\"type\":\"problem\""), 2u);
}

// The same visit as in the test before, but without a fault: it shows that the problem events
// there come from the failed writes.
TEST(Problems, AVisitThatWritesEverythingReportsNothing) {
    FakeFileOps files;
    auto service = start_carry_on_service(std::filesystem::path("/wallet"), fixture_wallet_key(), *new_link_identity(),
                                          ListenOption{}, fixture_timers(), files);
    ASSERT_TRUE(service);
    Owner owner(*service);
    Computer computer;
    ASSERT_TRUE(computer.start(**service, Over::Pipe));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    close_when_done(*computer.session);
    EXPECT_EQ(computer.finish().back(), "Ended 0");
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    EXPECT_EQ(owner.count("\"type\":\"problem\""), 0u);
}

}  // namespace

namespace {

/// Hands the phone's end of a loopback connection to the service as a joined relay socket and
/// opens the computer's link over the other end.
Result<Link> join_through_relay(CarryOnServiceState& service, const LinkIdentity& computer, bool check_key,
                                const PublicKey32& expected) {
    auto [computer_socket, phone_socket] = loopback_pair();
    (void)service.joins.send(ComputerConnection{ComputerConnection::Kind::Joined, Transport(std::move(phone_socket)),
                                                check_key, expected});
    return connect_link_tcp(std::move(computer_socket), computer);
}

TEST(Joins, AComputerMetThroughAScannedCodeMustHaveTheCodesKey) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    auto computer = *new_link_identity();
    PublicKey32 other;
    // A key that is not the computer's, as if someone else had answered the code.
    other.fill(0x77);
    (void)join_through_relay(*service, computer, true, other);
    // The outcome on the computer's side is left open; what counts is that the phone names the
    // reason to its owner.
    ASSERT_TRUE(owner.wait_for(
        "{\"type\":\"join\",\"ok\":false,\"reason\":\"the computer that answered is not the one in the code\"}"));

    // The same computer with its own key as the expected one gets through, so the key comparison
    // alone makes the difference.
    auto link = join_through_relay(*service, computer, true, computer.public_key);
    ASSERT_TRUE(link);
    Computer joined;
    joined.identity = std::move(computer);
    // The link already exists, so the session is started on it by hand instead of through
    // Computer::start.
    auto started = start_browser_session(std::move(*link), joined.device.device_id,
                                         joined.device.signing_key.public_key, false, false, joined.journal);
    ASSERT_TRUE(started);
    joined.session.emplace(std::move(*started));
    ASSERT_TRUE(joined.until("ClassDone 255"));
    // The owner's screen marks the visit as scanned once: the refused computer did not get that
    // far.
    EXPECT_EQ(owner.count("\"scanned\":true"), 1u);
    close_when_done(*joined.session);
    EXPECT_EQ(joined.finish().back(), "Ended 0");
}

TEST(Listener, RelistenWithoutAnAddressStopsAccepting) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    // Taken before the change, because afterwards service_port gives 0 and the old port could not
    // be tried.
    std::uint16_t old_port = service_port(*service);
    ASSERT_NE(old_port, 0);
    auto port = relisten(*service, std::nullopt);
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, 0);
    EXPECT_EQ(service_port(*service), 0);
    ASSERT_TRUE(owner.wait_for("{\"type\":\"listening\",\"port\":0}"));
    std::this_thread::sleep_for(200ms);  // the service thread closes the old listener
    // Port 0 in the event is not proof enough; the old socket must really refuse a new connection.
    EXPECT_FALSE(connect_loopback(old_port).valid());
}

TEST(Approval, ATrustedComputerIsStillAskedDuringALockout) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    // With 2 the owner admits the computer and trusts it from then on.
    owner.approval = 2;
    Computer trusted;
    ASSERT_TRUE(trusted.start(*service, Over::Tcp));
    ASSERT_TRUE(trusted.until("ClassDone 255"));
    close_when_done(*trusted.session);
    ASSERT_EQ(trusted.finish().back(), "Ended 0");

    owner.approval = 0;
    // Three denials in a row, each of a computer with a fresh identity, bring on the lockout.
    for (int i = 0; i < 3; ++i) {
        Computer denied;
        ASSERT_TRUE(denied.start(*service, Over::Tcp));
        ASSERT_EQ(denied.finish().back(), "Ended 1");
    }
    owner.approval = 1;
    Computer again;
    // Moves the identity and the device over, because trust is tied to them and a new Computer
    // would be a stranger.
    again.identity = std::move(trusted.identity);
    again.device = std::move(trusted.device);
    ASSERT_TRUE(again.start(*service, Over::Tcp));
    EXPECT_TRUE(again.until("ClassDone 255"));
    // The first visit was not yet trusted when the owner was asked, so the single match is the
    // question put during the lockout.
    EXPECT_EQ(owner.count("\"trusted\":true"), 1u);
}

}  // namespace

namespace {

TEST(Hello, AChangeByAnotherSessionBeforeTheHelloDoesNotEndTheWait) {
    auto service = start_fixture_service(fixture_vault({{9, 1, "wallet/bookmarks", text_bytes("bm")}}));
    Owner owner(service);
    auto raw = RawComputer::connect(*service);  // linked, Hello not yet sent
    ASSERT_TRUE(raw);
    Computer writer;
    ASSERT_TRUE(writer.start(*service, Over::Tcp));
    ASSERT_TRUE(writer.until("ClassDone 255"));
    // This change reaches the service while the raw computer has a link but no session yet.
    ASSERT_TRUE(record_put(*writer.session, 9, 1, "wallet/bookmarks", text_bytes("changed")));
    // Waiting for the acknowledgement makes sure the change is committed before the Hello goes
    // out.
    ASSERT_TRUE(writer.until("EntryAcked 1 id=9"));
    ASSERT_TRUE(raw->hello());
    EXPECT_TRUE(raw->until(is<HelloPhone>));
}

}  // namespace

namespace owner_commands {

/// The phone-side id of the last event containing `text`, or 0.
std::uint32_t question_id(Owner& owner, std::string_view text) {
    auto events = owner.events();
    // Searches from the newest event back, so a repeated text gives the latest question.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->find(text) == std::string::npos) continue;
        auto at = it->find("\"id\":");
        // The key with its quotes and colon is 5 characters long, and stoul stops at the first
        // character that is not a digit, so the rest of the event does no harm.
        return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(it->substr(at + 5)));
    }
    return 0;
}

TEST(OwnerCommands, EachQuestionIsAnsweredOnceAndStepUpsAndPasskeysShareOneSequence) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    owner.answer_questions = false;
    Computer computer;
    ASSERT_TRUE(computer.start(*service, Over::Tcp));
    ASSERT_TRUE(computer.until("ClassDone 255"));

    request_step_up(*computer.session, "bank.example");
    // Each question must have reached the owner before the next request is sent, or the ids could
    // come in another order.
    ASSERT_TRUE(owner.wait_for("\"site\":\"bank.example\""));
    request_passkey(*computer.session, create_request());
    ASSERT_TRUE(owner.wait_for("\"type\":\"passkey\""));
    request_step_up(*computer.session, "shop.example");
    ASSERT_TRUE(owner.wait_for("\"site\":\"shop.example\""));
    auto first = question_id(owner, "bank.example");
    ASSERT_NE(first, 0u);
    // Three questions of two kinds get first, first + 1 and first + 2, so an id names one question
    // whatever its kind.
    EXPECT_EQ(question_id(owner, "\"type\":\"passkey\""), first + 1);
    EXPECT_EQ(question_id(owner, "shop.example"), first + 2);

    // The wrong kind of answer is refused without using up the question: both are answered
    // properly below.
    EXPECT_FALSE(answer_stepup_request(*service, first + 1, true)) << "a passkey question is no step-up";
    EXPECT_FALSE(answer_passkey_request(*service, first, 0)) << "a step-up question is no passkey question";
    EXPECT_FALSE(answer_stepup_request(*service, first + 3, true)) << "never asked";

    EXPECT_TRUE(answer_stepup_request(*service, first, true));
    // The computer sees its own request numbers 1, 2 and 3, not the ids the phone gave the
    // questions.
    EXPECT_EQ(computer.next(), "StepUpAnswered 1 yes");
    EXPECT_FALSE(answer_stepup_request(*service, first, false)) << "already answered";

    EXPECT_TRUE(answer_passkey_request(*service, first + 1, -1));
    EXPECT_EQ(computer.next(), "PasskeyAnswered 2 status=1 kind=1");
    EXPECT_FALSE(answer_passkey_request(*service, first + 1, 0)) << "already answered";

    EXPECT_TRUE(answer_stepup_request(*service, first + 2, false));
    EXPECT_EQ(computer.next(), "StepUpAnswered 3 no");
    // Nothing more reached the computer for the refused second answers.
    close_when_done(*computer.session);
    EXPECT_EQ(computer.finish().back(), "Ended 0");
    // Three step-up answers were refused and two accepted, and just the accepted ones arrived.
    EXPECT_EQ(std::ranges::count_if(computer.seen,
                                    [](const std::string& l) { return l.starts_with("StepUpAnswered"); }),
              2);
}

TEST(OwnerCommands, AQuestionOfAnEndedVisitCannotBeAnswered) {
    for (Over over : {Over::Pipe, Over::Tcp}) {
        SCOPED_TRACE(over == Over::Pipe ? "pipe" : "tcp");
        auto service = start_fixture_service(fixture_vault({}));
        Owner owner(service);
        owner.answer_questions = false;
        Computer computer;
        ASSERT_TRUE(computer.start(*service, over));
        ASSERT_TRUE(computer.until("ClassDone 255"));
        request_passkey(*computer.session, create_request());
        request_step_up(*computer.session, "bank.example");
        // The step-up was requested last, so once it is on the owner's screen the passkey question
        // is there too.
        ASSERT_TRUE(owner.wait_for("\"type\":\"stepup\""));
        auto passkey = question_id(owner, "\"type\":\"passkey\"");
        auto stepup = question_id(owner, "\"type\":\"stepup\"");
        close_when_done(*computer.session);
        EXPECT_EQ(computer.finish().back(), "Ended 0");
        // The computer's end can come before the phone has cleared up; the phone's own event is
        // the sign to wait for.
        ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
        // The ids were good while the visit ran, so it is the end of the visit that makes them
        // void.
        EXPECT_FALSE(answer_passkey_request(*service, passkey, 0));
        EXPECT_FALSE(answer_stepup_request(*service, stepup, true));
    }
}

}  // namespace owner_commands

namespace {

/// A client of the listener that never finishes its handshake: it sends nothing, or one byte
/// every `drip` for as long as the phone keeps the connection.
struct StalledClient {
    Socket socket;
    std::thread dripper;
    // Atomic, since the destructor sets it while the dripping thread reads it.
    std::atomic<bool> done{false};

    StalledClient(std::uint16_t port, std::optional<std::chrono::milliseconds> drip) : socket(connect_loopback(port)) {
        if (!drip) return;
        dripper = std::thread([this, period = *drip] {
            std::uint8_t byte = 0xff;  // a frame of 65,535 bytes announced, then its body byte by byte
            while (!done && ::send(socket.fd(), &byte, 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(period);
        });
    }
    ~StalledClient() {
        // Set before the join: a dripper on a connection that is still open would otherwise go on
        // sending and the join would not return.
        done = true;
        if (dripper.joinable()) dripper.join();
    }
    /// Whether the phone closed the connection within `limit`.
    bool closed_by_phone(std::chrono::milliseconds limit) {
        timeval tv{};
        // A receive gives up after 20 ms, so the loop gets back to its own deadline even when
        // nothing arrives.
        tv.tv_usec = 20'000;
        (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::uint8_t buffer[256];
            ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
            // 0 is an orderly close, and errors such as a reset count as closed too. A timeout or
            // an interrupted call does not, and received bytes are ignored.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        }
        return false;
    }
};

TEST(Admission, StalledClientsHoldNoOtherComputerOutAndAreCutAtOneDeadline) {
    auto timers = fixture_timers();
    // The whole test hangs on this deadline: the real computer must be served before it, the
    // stalled ones cut after it.
    timers.hello_wait = 3s;
    auto service = start_fixture_service(fixture_vault({}), timers);
    Owner owner(service);
    auto started = std::chrono::steady_clock::now();
    StalledClient idle(service_port(*service), std::nullopt);
    StalledClient dripping(service_port(*service), 50ms);  // far inside any per-read timeout
    std::this_thread::sleep_for(100ms);                    // both are in their handshakes

    Computer computer;
    ASSERT_TRUE(computer.start(*service, Over::Tcp));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // before the stalled ones' deadline

    EXPECT_TRUE(idle.closed_by_phone(8s));
    // The dripping client keeps sending, so a limit renewed by each byte would not catch it; one
    // deadline for the whole wait does.
    EXPECT_TRUE(dripping.closed_by_phone(8s));
    // Both together stay within 8 seconds from the start, so the two were not waited out one after
    // the other at length.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    close_when_done(*computer.session);
    EXPECT_EQ(computer.finish().back(), "Ended 0");
}

TEST(Admission, ALaterComputerHandshakesAtOnceButWaitsForTheSessionBeforeIt) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    Computer first;
    ASSERT_TRUE(first.start(*service, Over::Tcp));
    ASSERT_TRUE(first.until("ClassDone 255"));

    // This returns once the handshake is done, while the first session is still running.
    auto second_link = connect_computer(*service, Over::Tcp, *new_link_identity());
    ASSERT_TRUE(second_link) << "the handshake waited for the first session";
    PublicKey32 device_key{};
    ASSERT_TRUE(send_message(second_link->writer, HelloComputer{{5}, device_key, false, false}));
    std::this_thread::sleep_for(200ms);
    // The second Hello has been sent, yet the one question on record is that of the first
    // computer.
    EXPECT_EQ(owner.count("\"type\":\"approve\""), 1u);  // one computer session at a time

    close_when_done(*first.session);
    EXPECT_EQ(first.finish().back(), "Ended 0");
    for (;;) {  // the second is served: its Hello reply comes
        auto plaintext = link_recv(second_link->reader);
        ASSERT_TRUE(plaintext);
        auto message = decode_message(*plaintext);
        ASSERT_TRUE(message);
        if (is<HelloPhone>(*message)) break;
    }
    // The second question was asked after the first session had ended.
    EXPECT_EQ(owner.count("\"type\":\"approve\""), 2u);
}

TEST(Admission, AComputerThatLeavesWhileTheOwnerIsAskedHasItsQuestionWithdrawn) {
    auto timers = fixture_timers();
    timers.lockout.threshold = 1;  // a leaving computer must not count as a denial
    auto service = start_fixture_service(fixture_vault({}), timers);
    Owner owner(service);
    owner.approval = -1;
    auto link = connect_computer(*service, Over::Tcp, *new_link_identity());
    ASSERT_TRUE(link);
    PublicKey32 device_key{};
    ASSERT_TRUE(send_message(link->writer, HelloComputer{{4}, device_key, false, false}));
    // The id is checked too, because the withdrawal below must name the same question.
    ASSERT_TRUE(owner.wait_for("\"type\":\"approve\",\"id\":1,"));
    auto left = std::chrono::steady_clock::now();
    transport_shutdown(link->transport);
    ASSERT_TRUE(owner.wait_for("{\"type\":\"withdrawn\",\"id\":1}", 5s));
    // The owner's screen should not go on asking about a computer that has left.
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);  // not at the end of the approval wait
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));

    owner.approval = 1;
    Computer next;
    ASSERT_TRUE(next.start(*service, Over::Tcp));
    EXPECT_TRUE(next.until("ClassDone 255"));
    // With a threshold of 1, a single counted denial would have brought a lockout event.
    EXPECT_EQ(owner.count("\"kind\":\"lockout\""), 0u);
}

TEST(Stop, StoppingShutsEveryConnectionNotYetInASessionAtOnce) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    Computer first;
    ASSERT_TRUE(first.start(*service, Over::Tcp));
    ASSERT_TRUE(first.until("ClassDone 255"));
    StalledClient idle(service_port(*service), std::nullopt);
    StalledClient dripping(service_port(*service), 50ms);
    auto waiting = connect_computer(*service, Over::Tcp, *new_link_identity());  // linked, waits its turn
    ASSERT_TRUE(waiting);
    // Gives the three connections time to reach their places: two stuck in the handshake, one
    // linked and waiting its turn.
    std::this_thread::sleep_for(100ms);

    auto started = std::chrono::steady_clock::now();
    stop_carry_on_service(*service);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(idle.closed_by_phone(1s));
    EXPECT_TRUE(dripping.closed_by_phone(1s));
    // The waiting computer gets no message at all, since its session had not begun; its link just
    // ends.
    EXPECT_FALSE(link_recv(waiting->reader));
    // The computer whose session was running is told that the service stopped.
    EXPECT_EQ(first.finish().back(), "Ended 4");
}

}  // namespace
