// ctest-labels: threads
#include "phone/phone_events.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"
#include "phone/passkeys.hpp"
#include "base/text.hpp"

using namespace orva::core;

TEST(PhoneEvents, ExactTexts) {
    const std::vector<std::string> none;
    const std::vector<std::string> two = {"1a2b 3c4d 5e6f", "0000 1111 2222"};
    struct Case {
        std::string text;
        const char* expected;
    };
    // Numbers are tried at their ends, such as port 65535 and the largest 64-bit count,
    // 18446744073709551615, which must be written as digits without rounding. Failure events carry
    // the error's text as the reason; a rejection has its own message after "rejected: ".
    const Case cases[] = {
        {listening_event(0), R"({"type":"listening","port":0})"},
        {listening_event(65535), R"({"type":"listening","port":65535})"},
        {approve_event(5, "123456", false, "1a2b 3c4d 5e6f", true, false),
         R"({"type":"approve","id":5,"code":"123456","trusted":false,"fp":"1a2b 3c4d 5e6f","strict":true,"scanned":false})"},
        {serving_local_event(), R"({"type":"serving","local":true})"},
        {serving_event("1a2b 3c4d 5e6f", true), R"({"type":"serving","fp":"1a2b 3c4d 5e6f","guest":true})"},
        {trusted_event(none), R"({"type":"trusted","list":[]})"},
        {trusted_event(two), R"({"type":"trusted","list":["1a2b 3c4d 5e6f","0000 1111 2222"]})"},
        {stepup_event(7, "bank.example", true), R"({"type":"stepup","id":7,"site":"bank.example","local":true})"},
        {passkey_event(3, false, R"({"op":"get","rp":"example.com","accounts":["ana","bo"]})"),
         R"({"type":"passkey","id":3,"local":false,"op":"get","rp":"example.com","accounts":["ana","bo"]})"},
        {passkey_event(4, true, R"({"op":"create","rp":"example.com","user":"ana"})"),
         R"({"type":"passkey","id":4,"local":true,"op":"create","rp":"example.com","user":"ana"})"},
        {join_dialing_event(), R"({"type":"join","state":"dialing"})"},
        {join_failed_event(CoreError::rejected("the relay is busy")),
         R"({"type":"join","ok":false,"reason":"rejected: the relay is busy"})"},
        {join_failed_event(CoreError::io()),
         R"j({"type":"join","ok":false,"reason":"I/O failure (network or storage)"})j"},
        {join_link_failed_event(),
         R"({"type":"join","ok":false,"reason":"the secure link with the computer could not be set up"})"},
        {join_wrong_computer_event(),
         R"({"type":"join","ok":false,"reason":"the computer that answered is not the one in the code"})"},
        {home_failed_event(CoreError::crypto()), R"({"type":"home","ok":false,"reason":"cryptographic failure"})"},
        {lockout_alert_event(10), R"({"type":"alert","kind":"lockout","minutes":10})"},
        {refused_alert_event("1a2b 3c4d 5e6f"), R"({"type":"alert","kind":"refused","fp":"1a2b 3c4d 5e6f"})"},
        {ended_event(false, 3, 1, 18446744073709551615u),
         R"({"type":"ended","local":false,"ok":true,"applied":3,"crumbs":1,"pushed":18446744073709551615})"},
        {ended_on_phone_event(false),
         R"({"type":"ended","local":false,"ok":false,"reason":"disconnected on this phone"})"},
        {ended_with_error_event(true, CoreError::rejected("too many attempts; new computers are refused for now")),
         R"({"type":"ended","local":true,"ok":false,"reason":"rejected: too many attempts; new computers are refused for now"})"},
        {ended_with_error_event(false, CoreError::format()),
         R"({"type":"ended","local":false,"ok":false,"reason":"malformed input"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
        // ordered_json keeps the members in text order, whereas plain json sorts them by key and
        // would make the check for a leading "type" meaningless. The false argument turns off
        // exceptions, so bad JSON comes back as a discarded value.
        auto parsed = nlohmann::ordered_json::parse(c.text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << c.text;
        EXPECT_EQ(parsed.begin().key(), "type") << c.text;
    }
}

TEST(PhoneEvents, OutsideTextsStayInsideTheirStrings) {
    auto event = stepup_event(1, "a\"b\\c\n", false);
    EXPECT_EQ(event, R"({"type":"stepup","id":1,"site":"a\"b\\c\u000a","local":false})");
    auto parsed = nlohmann::json::parse(event);
    EXPECT_EQ(parsed["site"], "a\"b\\c\n");
    // Four members, as for a harmless site name: the quote in the text did not open a new one.
    EXPECT_EQ(parsed.size(), 4u);

    // A sign-in prompt made from stored names, carried whole into the event.
    PasskeyList list(2);
    // Unescaped, this name would close its own string and add further text behind it; it must come
    // back as one account name.
    list[0].user_name = "ana\",\"x\":\"y";
    list[1].user_name = "bo";
    std::vector<std::size_t> positions = {0, 1};
    // The names are quoted once, by collect_account_names. The prompt and the event insert the
    // result as it is, so quoting again at either step would show up in the accounts below.
    auto prompt = passkey_get_prompt("example.com", collect_account_names(list, positions));
    auto passkey = nlohmann::json::parse(passkey_event(9, false, prompt));
    EXPECT_EQ(passkey["accounts"], (nlohmann::json{"ana\",\"x\":\"y", "bo"}));
    EXPECT_FALSE(passkey.contains("x"));
    // An empty prompt adds no members and leaves no stray comma.
    EXPECT_EQ(passkey_event(9, false, ""), R"({"type":"passkey","id":9,"local":false})");
}

TEST(PhoneEventQueue, KeepsTheNewest256InOrder) {
    PhoneEventQueue queue;
    EXPECT_FALSE(queue.pop());
    // 257 events, numbered 0 to 256, are one more than the queue holds, so the oldest is dropped.
    // The first pop therefore gives 1 and the last 256.
    for (int i = 0; i < 257; ++i) queue.push(listening_event(static_cast<std::uint16_t>(i)));
    EXPECT_EQ(queue.size(), 256u);
    EXPECT_EQ(*queue.pop(), listening_event(1));
    EXPECT_EQ(*queue.pop(), listening_event(2));
    while (queue.size() > 1) queue.pop();
    EXPECT_EQ(*queue.pop(), listening_event(256));
    // An empty queue returns nothing at once and does not wait for a writer.
    EXPECT_FALSE(queue.pop());
}

// Four threads push 100 events each while this thread pops. Since the queue may drop old events,
// the test asks for order within each writer and for bounds on the total, not for every event.
TEST(PhoneEventQueue, ManyWritersOneReader) {
    PhoneEventQueue queue;
    constexpr int kWriters = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&queue, w] {
            for (int i = 0; i < kEach; ++i) queue.push(std::to_string(w) + ":" + std::to_string(i));
        });
    // Starts at -1 so that a writer's event 0 counts as later than nothing seen.
    std::vector<int> last(kWriters, -1);
    int taken = 0;
    // Runs on the test's thread alone, so last and taken need no lock; the queue is the one object
    // shared with the writers.
    auto drain = [&] {
        while (auto text = queue.pop()) {
            auto colon = text->find(':');
            int w = std::stoi(text->substr(0, colon));
            int i = std::stoi(text->substr(colon + 1));
            // Greater, not exactly one more: dropped events leave gaps, but a writer's numbers
            // must still rise.
            EXPECT_GT(i, last[w]) << "one writer's events came out of order";
            last[w] = i;
            ++taken;
        }
    };
    // Pops while the writers are still at work; how much each round finds depends on the
    // scheduler.
    for (int round = 0; round < 50; ++round) drain();
    // All writers must be finished before the last drain, or events pushed after it would be
    // missed.
    for (auto& t : writers) t.join();
    drain();
    EXPECT_LE(taken, kWriters * kEach);
    // An event is dropped only when 256 newer or equal-aged ones are waiting, and those are popped
    // sooner or later. So at least 256 of the 400 arrive, even if no early round finds any.
    EXPECT_GE(taken, 256);
}

TEST(TrustedList, TrustAddsOnceAndRevokeRemovesByName) {
    PublicKey32 a{}, b{};
    a.fill(1);
    b.fill(2);
    std::vector<TrustedEntry> list;
    EXPECT_TRUE(add_trusted_entry(list, "aaaa aaaa aaaa", a));
    // Adding reports whether the list changed, so a computer trusted twice stays a single entry.
    EXPECT_FALSE(add_trusted_entry(list, "aaaa aaaa aaaa", a)) << "trusting a listed computer again";
    EXPECT_TRUE(add_trusted_entry(list, "bbbb bbbb bbbb", b));
    EXPECT_EQ(trusted_event(trusted_names(list)), R"({"type":"trusted","list":["aaaa aaaa aaaa","bbbb bbbb bbbb"]})");

    EXPECT_FALSE(remove_trusted_named(list, "cccc cccc cccc"));
    EXPECT_EQ(list.size(), 2u);
    // Removal returns the key that went with the name, and nothing when the name is not listed, as
    // in the check above.
    EXPECT_EQ(remove_trusted_named(list, "aaaa aaaa aaaa"), a);
    EXPECT_EQ(trusted_event(trusted_names(list)), R"({"type":"trusted","list":["bbbb bbbb bbbb"]})");
}

TEST(TrustedList, BuiltFromTheHostStateInStoredOrder) {
    HostState state;
    // The key added first has the larger first byte, so entries sorted by key would come out the
    // other way round.
    touch_trusted_computer(state, PublicKey32{9}, 1);
    touch_trusted_computer(state, PublicKey32{3}, 2);
    auto entries = trusted_entries_from_state(state.trusted);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, PublicKey32{9});
    EXPECT_EQ(entries[1].key, PublicKey32{3});
    for (const auto& entry : entries) {
        // SHA-256 of the key, its first six bytes as three groups of four hex digits.
        auto digest = hex_lower(sha256(entry.key));
        // Twelve hex digits stand for six bytes: a digest starting 1a2b3c4d5e6f gives the name
        // "1a2b 3c4d 5e6f".
        EXPECT_EQ(entry.name, digest.substr(0, 4) + " " + digest.substr(4, 4) + " " + digest.substr(8, 4));
    }
}

TEST(OwnerCommands, ApprovalAnswers) {
    // The match is exact, and whatever is not recognised means Deny. A capital letter or a
    // trailing space is thus enough to turn an approval into a refusal.
    const std::pair<const char*, ApprovalAnswer> cases[] = {
        {"1", ApprovalAnswer::Once},      {"once", ApprovalAnswer::Once},  {"trust", ApprovalAnswer::Trust},
        {"guest", ApprovalAnswer::Guest}, {"", ApprovalAnswer::Deny},      {"0", ApprovalAnswer::Deny},
        {"2", ApprovalAnswer::Deny},      {"Trust", ApprovalAnswer::Deny}, {"once ", ApprovalAnswer::Deny},
    };
    for (const auto& [text, answer] : cases) EXPECT_EQ(parse_approval_answer(text), answer) << text;
}

TEST(OwnerCommands, ApprovalChoicesQuoteTheirRequest) {
    auto trust = parse_approval_choice("12|trust");
    ASSERT_TRUE(trust);
    EXPECT_EQ(trust->id, 12u);
    EXPECT_EQ(trust->answer, ApprovalAnswer::Trust);
    // A valid number with an unknown word still makes a choice, and that choice is to deny.
    // Without a valid number there is no choice at all, as the last two checks show.
    EXPECT_EQ(parse_approval_choice("12|no")->answer, ApprovalAnswer::Deny);
    EXPECT_EQ(parse_approval_choice("+3|1")->answer, ApprovalAnswer::Once);
    EXPECT_FALSE(parse_approval_choice("trust")) << "an answer without its request's number";
    EXPECT_FALSE(parse_approval_choice("x|trust"));
}

TEST(OwnerCommands, StepUpAndPasskeyChoices) {
    struct StepUp {
        const char* text;
        // Empty when the text must not parse at all.
        std::optional<std::uint32_t> id;
        bool allow;
    };
    // The number must fit 32 bits: 4294967295 passes, 4294967296 does not. One leading plus is
    // taken, while a minus, a second plus, a space or a letter is not. Access needs exactly "1"
    // after the first bar, so "7|1|1" parses as request 7 with the answer "1|1" and is denied.
    const StepUp stepups[] = {
        {"7|1", 7, true},
        {"7|0", 7, false},
        {"+7|1", 7, true},
        {"7|yes", 7, false},
        {"4294967295|1", 4294967295u, true},
        {"4294967296|1", {}, false},
        {"7", {}, false},
        {"|1", {}, false},
        {"-7|1", {}, false},
        {"++7|1", {}, false},
        {" 7|1", {}, false},
        {"7a|1", {}, false},
        {"7|1|1", 7, false},
    };
    for (const auto& c : stepups) {
        auto choice = parse_stepup_choice(c.text);
        ASSERT_EQ(choice.has_value(), c.id.has_value()) << c.text;
        if (!choice) continue;
        EXPECT_EQ(choice->id, *c.id) << c.text;
        EXPECT_EQ(choice->allow, c.allow) << c.text;
    }

    struct Passkey {
        const char* text;
        std::optional<std::int32_t> account;
    };
    // The account is a signed 32-bit number, tested at both ends and just above the upper one.
    // Negative values must parse, since complete_passkey_choice takes -1 as a refusal. Unlike a
    // step-up answer, an unreadable account gives no choice rather than a denial. The minimum is
    // written as -2147483647 - 1 because 2147483648 does not fit an int.
    const Passkey passkeys[] = {
        {"3|0", 0},
        {"3|1", 1},
        {"3|-1", -1},
        {"3|+2", 2},
        {"3|2147483647", 2147483647},
        {"3|-2147483648", -2147483647 - 1},
        {"3|2147483648", {}},
        {"3|", {}},
        {"3|-", {}},
        {"3|1.5", {}},
        {"x|1", {}},
        {"3", {}},
        {"3|--1", {}},
    };
    for (const auto& c : passkeys) {
        auto choice = parse_passkey_choice(c.text);
        ASSERT_EQ(choice.has_value(), c.account.has_value()) << c.text;
        if (!choice) continue;
        // Each text that parses starts with 3, so the id is fixed here and not kept in the table.
        EXPECT_EQ(choice->id, 3u) << c.text;
        EXPECT_EQ(choice->account, *c.account) << c.text;
    }
}
