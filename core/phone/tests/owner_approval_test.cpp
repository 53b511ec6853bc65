// ctest-labels: threads
#include "phone/owner_approval.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace orva::core;
using namespace std::chrono_literals;

namespace {

// The fields reach the event text in this order as code, trusted, fp, strict and scanned.
const ApprovalQuestion kQuestion{"123456", false, "1a2b 3c4d 5e6f", true, false};

// The owner: waits for the next "approve" event and answers it, quoting its number plus `skew`.
std::thread owner_answering(PhoneEventQueue& events, Sender<ApprovalReply> answers, ApprovalAnswer answer,
                            std::uint32_t skew = 0) {
    // The queue is captured by reference, so each test must join this thread before the queue goes
    // out of scope. The sender is moved in and belongs to the thread.
    return std::thread([&events, answers = std::move(answers), answer, skew] {
        // A thousand tries 5 ms apart give up after roughly five seconds, so a missing event
        // cannot hang the join.
        for (int i = 0; i < 1000; ++i) {
            if (auto text = events.pop()) {
                auto id = nlohmann::json::parse(*text)["id"].get<std::uint32_t>();
                answers.send({id + skew, answer});
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
}

}  // namespace

TEST(OwnerApproval, TheAnswerToThisRequestCounts) {
    auto [sender, receiver] = make_channel<ApprovalReply>();
    ApprovalDesk desk(std::move(receiver));
    PhoneEventQueue events;
    std::atomic<bool> stop{false};
    // The helper takes its sender by value, so the test keeps one for the second owner.
    auto owner = owner_answering(events, sender, ApprovalAnswer::Trust);
    EXPECT_EQ(desk.ask(events, kQuestion, 10s, stop), ApprovalAnswer::Trust);
    owner.join();

    // The second request gets the next number.
    auto second = owner_answering(events, sender, ApprovalAnswer::Guest);
    EXPECT_EQ(desk.ask(events, kQuestion, 10s, stop), ApprovalAnswer::Guest);
    second.join();
}

TEST(OwnerApproval, EventTextCarriesTheNumber) {
    auto [sender, receiver] = make_channel<ApprovalReply>();
    ApprovalDesk desk(std::move(receiver));
    PhoneEventQueue events;
    std::atomic<bool> stop{false};
    // Nobody answers within the 1 ms, which counts as a denial. The event stays in the queue and
    // can be read afterwards.
    EXPECT_EQ(desk.ask(events, kQuestion, 1ms, stop), ApprovalAnswer::Deny);
    EXPECT_EQ(
        *events.pop(),
        R"({"type":"approve","id":1,"code":"123456","trusted":false,"fp":"1a2b 3c4d 5e6f","strict":true,"scanned":false})");
}

TEST(OwnerApproval, StaleAndEarlyAnswersAdmitNobody) {
    auto [sender, receiver] = make_channel<ApprovalReply>();
    ApprovalDesk desk(std::move(receiver));
    PhoneEventQueue events;
    std::atomic<bool> stop{false};
    // An answer queued before the question is thrown away, even one that guesses the number.
    sender.send({1, ApprovalAnswer::Trust});
    sender.send({0, ApprovalAnswer::Once});
    EXPECT_EQ(desk.ask(events, kQuestion, 100ms, stop), ApprovalAnswer::Deny);
    // The first event has to be taken out. Otherwise the owner below would read its number 1, add
    // the skew of 1 and send 2, the right number for the second question.
    ASSERT_TRUE(events.pop());
    // An answer quoting another number is dropped while the wait goes on.
    auto owner = owner_answering(events, sender, ApprovalAnswer::Trust, 1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(desk.ask(events, kQuestion, 300ms, stop), ApprovalAnswer::Deny);
    // The lower bound proves that the wrong number did not end the wait early; the denial comes
    // from the timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    owner.join();
}

TEST(OwnerApproval, StopEndsTheWaitAtOnce) {
    auto [sender, receiver] = make_channel<ApprovalReply>();
    ApprovalDesk desk(std::move(receiver));
    PhoneEventQueue events;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // The delay lets the wait begin before the flag is raised. The limit of 5 s below is
        // generous for a slow machine yet far from the 120 s timeout.
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(desk.ask(events, kQuestion, 120s, stop), ApprovalAnswer::Deny);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    stopper.join();
}

TEST(OwnerApproval, NoOwnerLeftDenies) {
    auto [sender, receiver] = make_channel<ApprovalReply>();
    ApprovalDesk desk(std::move(receiver));
    PhoneEventQueue events;
    std::atomic<bool> stop{false};
    { auto gone = std::move(sender); }
    auto started = std::chrono::steady_clock::now();
    // The only sender was destroyed above, so no answer can ever come. The desk must notice the
    // closed channel and deny without waiting out the 120 s.
    EXPECT_EQ(desk.ask(events, kQuestion, 120s, stop), ApprovalAnswer::Deny);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
