// ctest-labels: threads
// The simulated phone: its demonstration files, how its phone events become shell events, and
// whole visits with it on the fake engine, answered from its own screen.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "commands/sim_commands.hpp"
#include "app/state_push.hpp"
#include "phone/phone_events.hpp"
#include "phone/sim_phone.hpp"
#include "support/phone_visit.hpp"
#include "base/base64.hpp"

namespace orva::desktop::test {
namespace {

using nlohmann::json;

// PNG stores its numbers with the highest byte first: 00 00 02 80 is 2 * 256 + 128 = 640. The high
// bytes are widened before the shift, so that a byte of 128 or more does not run into the sign bit
// of an int.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

TEST(SimFixtures, TheToneIsSixtySecondsOf440HzAtAFifthOfFullScale) {
    auto wav = tone_wav();
    // 44 bytes of header and 2,646,000 of samples, which is 60 seconds of 16-bit sound at 22,050
    // samples a second in one channel.
    ASSERT_EQ(wav.size(), 2646044u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The size in the header leaves out the eight bytes of the RIFF mark and of the field itself:
    // 2,646,044 - 8 = 2,646,036. WAV numbers have the lowest byte first, the reverse of what be32
    // reads.
    EXPECT_EQ(wav[4] | (wav[5] << 8) | (wav[6] << 16) | (wav[7] << 24), 2646036);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    int lowest = 0, highest = 0;
    for (std::size_t at = 44; at < wav.size(); at += 2) {
        // The cast brings the sign back: the bytes 67 E6 in hex give 58,983, which as a 16-bit
        // sample is -6,553.
        auto sample = static_cast<std::int16_t>(wav[at] | (wav[at + 1] << 8));
        lowest = std::min<int>(lowest, sample);
        highest = std::max<int>(highest, sample);
    }
    // The tone starts from silence, so its first sample is zero.
    EXPECT_EQ(wav[44] | (wav[45] << 8), 0);
    // A fifth of 32,767 is 6,553.4, cut to 6,553. The last check, above 6,500, makes sure that the
    // tone really gets that loud and is not just quiet enough.
    EXPECT_GE(lowest, -6553);
    EXPECT_LE(highest, 6553);
    EXPECT_GT(highest, 6500);
}

TEST(SimFixtures, TheLongNotesAreThreeMebibytesOfNumberedLines) {
    auto notes = long_notes_text();
    ASSERT_EQ(notes.size(), 3145728u);
    EXPECT_TRUE(notes.starts_with("000001 Demo notes, read from the simulated phone in pieces when opened.\n"));
    auto last = notes.rfind('\n');
    EXPECT_TRUE(notes.substr(last + 1).starts_with("043691 "));
    EXPECT_LT(notes.size() - last - 1, 72u);
}

TEST(SimFixtures, TheGradientPicturesDecodeWithZlib) {
    // The sizes are those of data stored without compression. For 64 by 48 the rows take 48 * 193
    // = 9,264 bytes; add 57 for the signature and chunk frames, 6 for the zlib wrapper and 5 for
    // one block header, and the sum is 9,332.
    for (auto [width, height, size] : {std::tuple{64u, 48u, 9332u}, std::tuple{640u, 480u, 922218u}}) {
        SCOPED_TRACE(width);
        auto png = make_fixture_png(width, height);
        ASSERT_EQ(png.size(), size);
        // The width follows the 8-byte signature and the length and type of the first chunk, four
        // bytes each; the height comes right after it.
        EXPECT_EQ(be32(png, 16), width);
        EXPECT_EQ(be32(png, 20), height);
        // The IDAT chunk follows the 8-byte signature and the 25-byte IHDR chunk.
        std::uint32_t length = be32(png, 33);
        ASSERT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");
        // A row is one filter byte and three bytes for each pixel.
        std::vector<std::uint8_t> raw(height * (1 + 3 * width));
        // Goes in as the room there is and comes back as the bytes written, so comparing it
        // afterwards shows that the picture is complete.
        uLongf raw_size = raw.size();
        ASSERT_EQ(uncompress(raw.data(), &raw_size, png.data() + 41, length), Z_OK);
        ASSERT_EQ(raw_size, raw.size());
        // The first row has filter 0, which leaves its bytes as they are, so the next three are
        // the first pixel itself: 0, 0, 120.
        EXPECT_EQ(raw[0], 0);
        EXPECT_EQ(raw[1], 0);
        EXPECT_EQ(raw[2], 0);
        EXPECT_EQ(raw[3], 120);
        // The chunk's CRC covers its type and data.
        EXPECT_EQ(be32(png, 41 + length), crc32(0L, png.data() + 37, length + 4));
    }
}

TEST(SimEvents, PhoneEventsBecomeTheScreensEvents) {
    // Gives the notice's English text, or a word in brackets when there is no event or one of
    // another kind, so that a failed comparison says which it was.
    auto notice = [](std::string_view text) -> std::string {
        auto e = sim_event_for(text);
        if (!e) return "(none)";
        auto* n = std::get_if<event::SimNotice>(&*e);
        return n ? n->text.english() : "(other)";
    };
    EXPECT_EQ(notice(R"({"type":"ended","local":false,"ok":true,"applied":3,"crumbs":1,"pushed":0})"),
              "Simulated phone: session ended, 3 change(s) saved (1 hatched from eggs).");
    // A missing ok counts as not ok, and a missing reason leaves the brackets empty; the event is
    // still shown instead of being dropped.
    EXPECT_EQ(notice(R"({"type":"ended","local":false})"), "Simulated phone: session ended ().");
    EXPECT_EQ(notice(R"({"type":"ended","ok":false,"reason":"disconnected on this phone"})"),
              "Simulated phone: session ended (disconnected on this phone).");
    auto withdrawn = sim_event_for(R"({"type":"withdrawn","id":7})");
    ASSERT_TRUE(withdrawn && std::holds_alternative<event::SimWithdrawn>(*withdrawn));
    EXPECT_EQ(std::get<event::SimWithdrawn>(*withdrawn).id, 7u);
    // An id has to be a number that fits 32 bits. Text is refused, and so is 4,294,967,296, one
    // more than the largest, which would otherwise wrap round to 0 and name another question.
    EXPECT_FALSE(sim_event_for(R"({"type":"withdrawn","id":"x"})"));
    EXPECT_FALSE(sim_event_for(R"({"type":"stepup","id":"x1","site":"a"})"));
    EXPECT_FALSE(sim_event_for(R"({"type":"stepup","id":4294967296,"site":"a"})"));
    // Without a type, or with one that has nothing to show on the phone's screen, there is no
    // event.
    EXPECT_FALSE(sim_event_for(R"({"port":7})"));
    EXPECT_FALSE(sim_event_for(R"({"type":"listening","port":7})"));

    // JSON does not allow a plus sign before a number, so sim_event_for has to read more freely
    // than a strict parser would.
    auto stepup = sim_event_for(R"({"type":"stepup","id":+12,"site":"bank.example","local":false})");
    ASSERT_TRUE(stepup);
    EXPECT_EQ(std::get<event::SimStepUp>(*stepup).id, 12u);
    EXPECT_EQ(std::get<event::SimStepUp>(*stepup).site, "bank.example");

    auto ask = sim_event_for(R"({"type":"approve","id":7,"code":"123456","trusted":true,"fp":"ab:cd","strict":false})");
    ASSERT_TRUE(ask);
    auto& a = std::get<event::SimAsk>(*ask);
    EXPECT_EQ(a.id, 7u);
    EXPECT_EQ(a.code, "123456");
    EXPECT_TRUE(a.trusted);
    EXPECT_EQ(a.fingerprint, "ab:cd");

    // An empty list is still an event and not the absence of one, so the screen can learn that no
    // computer is left on it.
    auto empty = sim_event_for(R"({"type":"trusted","list":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<event::SimTrusted>(*empty).fingerprints.empty());
    auto two = sim_event_for(R"({"type":"trusted","list":["aa", "bb"]})");
    EXPECT_EQ(std::get<event::SimTrusted>(*two).fingerprints, (std::vector<std::string>{"aa", "bb"}));
}

// A failed write on the simulated phone reaches the shell's error ring.
TEST(SimEvents, AProblemOfThePhoneIsNotedInTheErrorRing) {
    // The text is made by the core function that writes such events, so writer and reader are
    // checked against each other.
    auto text = core::problem_event("the Wallet's rollback record could not be written", core::CoreError::io(EIO));
    auto e = sim_event_for(text);
    ASSERT_TRUE(e);
    ASSERT_TRUE(std::holds_alternative<event::SimProblem>(*e));
    AppState state;
    on_sim_event(state, std::get<event::SimProblem>(*e));
    // Has to hold before the last line is looked at, as an empty ring has none.
    ASSERT_FALSE(state.errors.lines().empty());
    EXPECT_EQ(state.errors.lines().back(),
              "simulated phone: the Wallet's rollback record could not be written: I/O failure (network or storage)");
}

/// One step of a visit with the simulated phone.
struct SimStep {
    std::string name;
    // Run once, on the test's own thread, before any waiting.
    std::function<void()> act;
    // Pumped until it is true. A step whose effect is there at once simply returns true.
    std::function<bool()> until;
    // The link word the page must show once the condition holds.
    std::string link;
    std::vector<std::string> toasts;
    // Does nothing by default, so a step with no more to check can leave it out.
    std::function<void(const json&)> check = [](const json&) {};
    /// The toasts come from two threads (the link's and the phone's), so their order is not fixed.
    bool toasts_in_any_order = false;
};

class SimVisitTest : public PhoneVisitTest {
protected:
    // The steps come by value because their expected toasts may be sorted in place. Each step
    // builds on the one before, so a condition that is not reached ends the whole run.
    void run(std::vector<SimStep> steps) {
        for (auto& step : steps) {
            SCOPED_TRACE(step.name);
            step.act();
            ASSERT_TRUE(pump_until(step.until))
                << "never reached; link " << link_text(*state) << " errors "
                << json(std::vector<std::string>(state->errors.lines().begin(), state->errors.lines().end())).dump()
                << " hatched " << state->visit.eggs_hatched << " toasts " << json(new_toasts()).dump();
            // The page's state is read from what was pushed, so it has to be pushed again after
            // the pumping.
            push_state(*state);
            auto ui = ui_state();
            EXPECT_EQ(ui["link"], step.link);
            // Only the toasts since the last step are taken, so each step has to name all that it
            // causes.
            auto toasts = new_toasts();
            if (step.toasts_in_any_order) {
                std::ranges::sort(toasts);
                std::ranges::sort(step.toasts);
            }
            EXPECT_EQ(toasts, step.toasts);
            step.check(ui);
        }
    }

    std::function<bool()> asked() {
        // Both sides have to be ready: the phone shows its question and the computer is waiting
        // for the answer. They get there on different threads, so one of the two alone could be
        // true too early.
        return [this] { return state->sim.screen.ask.has_value() && state->visit.link_state == LinkState::Approving; };
    }
    /// Answers the question on the phone's screen, quoting its number.
    void answer(const std::string& word) {
        ASSERT_TRUE(state->sim.screen.ask);
        // The answer is the question's id, a bar and the word, such as 7|once, which ties it to
        // the question now on the screen.
        message("sim-approve", std::to_string(state->sim.screen.ask->id) + "|" + word);
    }
    void bookmark_page(const std::string& url) {
        // The address and title are set directly, so a bookmark can be made without loading a
        // page.
        state->visit.url = url;
        state->visit.title = "Page";
        message("bookmark");
    }
    std::function<bool()> link_is(std::string text) {
        // The text is copied into the function, because that outlives the argument it was made
        // from.
        return [this, text] { return link_text(*state) == text; };
    }

    const std::string approved = "Approved. Your most important data arrives first.";
    const std::string all_set = "All set. Your Wallet is open (sign-ins ready in under 0.1 s).";
    const std::string ended_on_phone = "Simulated phone: session ended (disconnected on this phone).";
    const std::string dropped = "The link to your phone dropped. Keep browsing; new changes are sealed as eggs.";
};

TEST_F(SimVisitTest, AWholeVisitAnsweredOnTheSimulatedPhone) {
    // Only the second bookmark belongs to the last session. It counts as 0 hatched because it was
    // sent again from the Outbox, although it was sealed as an egg too.
    const std::string saved_one = "Simulated phone: session ended, 1 change(s) saved (0 hatched from eggs).";
    std::vector<SimStep> steps{
        {"sim",
         [&] {
             message("ready");
             message("sim");
         },
         asked(),
         "approve",
         {},
         [&](const json& ui) {
             ASSERT_TRUE(state->sim.phone);
             EXPECT_EQ(ui["peer"], state->sim.phone->address);
             // The computer and the phone show the same code, which is what lets the owner see
             // that the two belong together.
             EXPECT_EQ(ui["sas"], state->sim.screen.ask->code);
             auto screen = sim_panel_json(*state);
             EXPECT_EQ(screen["running"], true);
             EXPECT_EQ(screen["ask"]["code"], state->sim.screen.ask->code);
         }},
        {"approve once",
         [&] { answer("once"); },
         [&] { return state->visit.wallet_ready && state->visit.items.bookmarks.size() == 3; },
         "synced",
         {approved, all_set},
         [&](const json& ui) {
             // The answered question must leave the phone's screen, or asked() would still find it
             // at the next connection.
             EXPECT_FALSE(state->sim.screen.ask);
             ASSERT_EQ(ui["bookmarks"].size(), 3u);
             EXPECT_EQ(ui["bookmarks"][0]["u"], "https://www.wikipedia.org/");
         }},
        {"bookmark saved and acknowledged",
         [&] { bookmark_page("https://example.org/a"); },
         [&] { return state->visit.awaiting_ack.empty(); },
         "synced",
         {"Bookmark saved to your Wallet."},
         [&](const json& ui) { EXPECT_EQ(ui["bookmarks"].size(), 4u); }},
        {"sim-drop: the computer sees the link drop and the phone ends its side",
         [&] { message("sim-drop"); },
         [&] {
             // The computer notices the drop and the phone reports its end separately, so both are
             // waited for before the toasts are compared.
             return link_text(*state) == "lost" && state->sim.screen.notice &&
                    state->sim.screen.notice->first.english() == ended_on_phone;
         },
         "lost",
         {dropped, ended_on_phone},
         [](const json&) {},
         true},
        {"bookmark sealed as an egg",
         [&] { bookmark_page("https://example.org/b"); },
         [] { return true; },
         "lost",
         {"Bookmark sealed as an egg. It hatches into your Wallet when you reconnect."},
         [&](const json&) { EXPECT_EQ(state->eggs.egg_count, 1u); }},
        {"reconnect", [&] { message("sim"); }, asked(), "approve", {}},
        {"approve again",
         [&] { answer("once"); },
         [&] {
             // The step compares the link word and both toasts right after this, so it waits until
             // the Wallet is in and the link has settled again.
             return state->visit.link_state == LinkState::Live && state->visit.wallet_ready &&
                    link_text(*state) == "synced";
         },
         "synced",
         {approved, all_set},
         [&](const json& ui) {
             // The change made while the link was down went again from the Outbox.
             EXPECT_EQ(ui["bookmarks"].size(), 5u);
         }},
        {"leave: the phone saved the change, and the egg left the clutch once it was acknowledged",
         [&] { message("go"); },
         [&] {
             // Leaving clears the computer's side, but the number of saved changes comes from the
             // phone, so its notice is waited for as well.
             return link_text(*state) == "anon" && state->sim.screen.notice &&
                    state->sim.screen.notice->first.english() == saved_one;
         },
         "anon",
         {saved_one},
         [&](const json& ui) {
             // Nothing of the visit may stay behind: no session, no bookmarks, and no egg either
             // in the count or on the disk.
             EXPECT_FALSE(state->has_session());
             EXPECT_EQ(ui["bookmarks"].size(), 0u);
             EXPECT_EQ(state->eggs.egg_count, 0u);
             EXPECT_TRUE(std::filesystem::is_empty(clutch_path));
         }},
    };
    run(std::move(steps));
}

TEST_F(SimVisitTest, TheDemonstrationBriefcaseArrivesPushedAndListedWithItsThumbnail) {
    message("ready");
    message("sim");
    ASSERT_TRUE(pump_until(asked()));
    answer("once");
    // The files arrive one after another while the Wallet may already be open, so their number is
    // part of the condition.
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready && state->visit.briefcase.files.size() == 5; }))
        << state->visit.briefcase.files.size();
    std::map<std::string, json> by_name;
    for (const auto& file : state->visit.briefcase.files) {
        EXPECT_NE(file.item_id, 0u) << file.name.view();
        // Each entry is a pair: the size, and whether the bytes are still on the phone. Keyed by
        // name, the result does not depend on the order of arrival.
        by_name[std::string(file.name.view())] = {file.size, !file.bytes};
    }
    // Class 4 arrives whole; class 5 is only listed until the owner opens it.
    std::map<std::string, json> expected{
        {"readme.txt", {88, false}},
        {"orva-logo.svg", {8951, false}},
        {"tone.wav", {tone_wav().size(), true}},
        {"long-notes.txt", {3145728, true}},
        {"fixture-photo.png", {922218, true}},
    };
    EXPECT_EQ(by_name, expected);
    EXPECT_EQ(state->items_received, 4u);  // the bookmarks, two files and the thumbnail

    std::vector<std::string> thumbs;
    for (const auto& script : ui_scripts())
        if (script.starts_with("orva.thumb(")) thumbs.push_back(script);
    ASSERT_EQ(thumbs.size(), 1u);
    auto prefix = std::string("orva.thumb(\"fixture-photo.png\",\"data:image/jpeg;base64,");
    ASSERT_TRUE(thumbs[0].starts_with(prefix)) << thumbs[0].substr(0, 80);
    // Cuts off the prefix and the closing quote and bracket, which leaves the base64 text alone.
    auto encoded = thumbs[0].substr(prefix.size(), thumbs[0].size() - prefix.size() - 2);
    auto decoded = core::base64_decode(encoded);
    ASSERT_TRUE(decoded);
    // The thumbnail is the small picture itself, byte for byte, and not the large one sent a
    // second time.
    EXPECT_EQ(*decoded, make_fixture_png(64, 48));
}

TEST_F(SimVisitTest, GuestAndRefusalOnThePhonesScreen) {
    message("ready");
    message("sim");
    ASSERT_TRUE(pump_until(asked()));
    answer("refuse");
    // The computer's refusal and the phone's own account of the ended session come from the two
    // sides independently, in either order.
    const std::string refused = "Your phone did not approve this computer.";
    const std::string ended = "Simulated phone: session ended (rejected: denied by owner).";
    std::vector<std::string> toasts;
    ASSERT_TRUE(pump_until([&] {
        // Taking the new toasts empties the list, so they are gathered over the rounds of pumping.
        // The count of two may be reached in either order, and the sorted comparison below makes
        // sure that it is one of each.
        for (auto& t : new_toasts()) toasts.push_back(t);
        return link_is("anon")() && std::ranges::count(toasts, refused) + std::ranges::count(toasts, ended) == 2;
    })) << json(toasts).dump();
    push_state(*state);
    EXPECT_EQ(ui_state()["link"], "anon");
    EXPECT_FALSE(state->has_session());
    std::ranges::sort(toasts);
    EXPECT_EQ(toasts, (std::vector<std::string>{ended, refused})) << json(toasts).dump();

    // The refusal must not block the phone: the next connection asks again and can be answered in
    // another way.
    message("sim");
    ASSERT_TRUE(pump_until(asked()));
    answer("guest");
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    push_state(*state);
    // A guest visit has an end time set, and its first toast replaces the usual one about
    // approval.
    EXPECT_TRUE(state->visit.guest_until.has_value());
    EXPECT_EQ(ui_state()["link"], "synced");
    EXPECT_EQ(new_toasts(), (std::vector<std::string>{
                                "Guest session: your logins and bookmarks, no files, for 30 minutes.", all_set}));
}

TEST_F(SimVisitTest, EndingOnThePhoneEndsTheVisit) {
    message("ready");
    // Before any session the message only gives a toast, and the visit that follows starts as
    // usual.
    message("sim-end");
    EXPECT_EQ(new_toasts(), (std::vector<std::string>{"The simulated phone has no session to end."}));
    message("sim");
    ASSERT_TRUE(pump_until(asked()));
    answer("once");
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    bookmark_page("https://example.org/c");
    // Waits for the phone's acknowledgement, so that no change is under way when the phone ends
    // the session.
    ASSERT_TRUE(pump_until([&] { return state->visit.awaiting_ack.empty(); }));
    new_toasts();
    message("sim-end");
    std::vector<std::string> toasts;
    ASSERT_TRUE(pump_until([&] {
        for (auto& t : new_toasts()) toasts.push_back(t);
        // The notice may come together with other toasts, so it is searched for instead of
        // comparing the whole list.
        return std::find(toasts.begin(), toasts.end(), ended_on_phone) != toasts.end() &&
               state->visit.link_state != LinkState::Live;
    })) << json(toasts).dump();
    // Ending on the phone closes the session, where a dropped link leaves the visit going for a
    // reconnection.
    EXPECT_FALSE(state->has_session());
}

}  // namespace
}  // namespace orva::desktop::test
