// ctest-labels: threads
#include "phone/owner_questions.hpp"

#include <thread>

#include <gtest/gtest.h>

using namespace orva::core;

TEST(OwnerQuestions, IdsAreSharedAndEachQuestionIsAnsweredOnce) {
    OwnerQuestions questions;
    PhoneEventQueue events;
    auto [stepup_sender, stepup_answers] = make_channel<StepUpDecision>();
    auto [passkey_sender, passkey_answers] = make_channel<PasskeyDecision>();

    // The 40 is the session's own request number. The owner sees a separate id from the shared
    // counter, and the answer is translated back to 40, 41 or 42.
    request_stepup_approval(questions, events, stepup_sender, false, 40, "bank.example");
    request_passkey_approval(questions, events, passkey_sender, false, 41,
                             R"({"op":"create","rp":"a.example","user":"ana"})");
    request_stepup_approval(questions, events, stepup_sender, false, 42, "shop.example");
    EXPECT_EQ(*events.pop(), R"({"type":"stepup","id":1,"site":"bank.example","local":false})");
    // The fields of the passkey request are merged into the event after type, id and local, not
    // nested under a key of their own.
    EXPECT_EQ(*events.pop(), R"({"type":"passkey","id":2,"local":false,"op":"create","rp":"a.example","user":"ana"})");
    EXPECT_EQ(*events.pop(), R"({"type":"stepup","id":3,"site":"shop.example","local":false})");

    // The newest question is answered first to show that the id, not the order of asking, finds
    // the request: id 3 leads to request 42.
    EXPECT_TRUE(answer_stepup_request(questions, 3, true));
    auto answer = stepup_answers.try_recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, 42u);
    EXPECT_TRUE(answer->allow);
    EXPECT_FALSE(answer_stepup_request(questions, 3, true)) << "already answered";
    EXPECT_FALSE(stepup_answers.try_recv()) << "nothing sent for a second answer";
    EXPECT_FALSE(answer_stepup_request(questions, 2, true)) << "a passkey id is not a step-up";
    EXPECT_FALSE(answer_passkey_request(questions, 99, 0)) << "never asked";

    // This still succeeds after the step-up attempt on id 2, so a mismatched kind of answer does
    // not use up the question.
    EXPECT_TRUE(answer_passkey_request(questions, 2, -1));
    auto choice = passkey_answers.try_recv();
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->request_id, 41u);
    // The negative account number must arrive unchanged.
    EXPECT_EQ(choice->account, -1);
}

TEST(OwnerQuestions, AnEndedVisitTakesItsQuestionsAlong) {
    OwnerQuestions questions;
    PhoneEventQueue events;
    auto [local_sender, local_answers] = make_channel<PasskeyDecision>();
    auto [network_sender, network_answers] = make_channel<PasskeyDecision>();
    request_passkey_approval(questions, events, local_sender, true, 1,
                             R"({"op":"get","rp":"a.example","accounts":["x"]})");
    request_passkey_approval(questions, events, network_sender, false, 2,
                             R"({"op":"get","rp":"a.example","accounts":["y"]})");

    // The flag selects the local visit, so only the first question is dropped and the network one
    // remains.
    forget_visit_questions(questions, true);
    EXPECT_FALSE(answer_passkey_request(questions, 1, 0));
    EXPECT_EQ(questions.passkeys.size(), 1u);

    // The session went away without ending its visit: the answer reports that nobody received it.
    { auto gone = std::move(network_answers); }
    EXPECT_FALSE(answer_passkey_request(questions, 2, 0));
    // The question is removed even though its answer could not be delivered, so it cannot be
    // answered again later.
    EXPECT_EQ(questions.passkeys.size(), 0u);
}

TEST(OwnerQuestions, RegistryReplacesAQuestionUnderTheSameId) {
    PendingRegistry<StepUpDecision> registry;
    auto [sender, answers] = make_channel<StepUpDecision>();
    registry.put(50, {sender, 1, false});
    registry.put(50, {sender, 2, false});
    // Taking hands over the newer entry and removes it, and the replaced one does not come back on
    // the next take.
    EXPECT_EQ(registry.take(50)->request_id, 2u);
    EXPECT_FALSE(registry.take(50));
}

TEST(OwnerQuestions, AnsweredFromAnotherThread) {
    OwnerQuestions questions;
    PhoneEventQueue events;
    auto [sender, answers] = make_channel<StepUpDecision>();
    // All questions are asked before the owner thread starts, so ids 1 to 50 exist by then and
    // request i has id i + 1.
    for (std::uint32_t i = 0; i < 50; ++i) request_stepup_approval(questions, events, sender, false, i, "a.example");
    std::thread owner([&] {
        for (std::uint32_t id = 1; id <= 50; ++id) EXPECT_TRUE(answer_stepup_request(questions, id, id % 2 == 0));
    });
    for (std::uint32_t i = 0; i < 50; ++i) {
        // The time limit turns a lost answer into a failed test instead of a hang.
        auto answer = answers.recv_for(std::chrono::seconds(10));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->request_id, i);
        // Request 0 has id 1, which is odd and so refused; request 1 has id 2 and is allowed. The
        // answers arrive in the order sent because one thread sends them all.
        EXPECT_EQ(answer->allow, (i + 1) % 2 == 0);
    }
    owner.join();
}
