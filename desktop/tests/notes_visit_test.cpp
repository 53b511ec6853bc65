// ctest-labels: threads
// The notes panel with the real computer session and a scripted phone: the Wallet's notes stay on
// the phone until the owner opens the panel, are then asked for and shown, are forgotten when the
// panel closes, and nothing is ever written back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "support/phone_visit.hpp"

namespace orva::desktop::test {
namespace {

using namespace orva::test;

constexpr std::uint32_t kNotesId = 40;

core::SecretBytes notes_record(std::string_view title, std::string_view body) {
    core::SecretBytes out;
    core::put_text(out, "ORNT1");
    core::put_u32(out, 1);
    core::put_bytes16(out, core::as_bytes(title));
    core::put_bytes16(out, core::as_bytes(body));
    core::put_u64(out, 7);
    return out;
}

core::ItemStart notes_start(std::uint32_t stream, std::uint32_t request, std::size_t size) {
    return core::ItemStart{
        stream, request, kNotesId, 1, static_cast<std::uint32_t>(size), core::SecretString("wallet/notes")};
}

class NotesVisit : public PhoneVisitTest {};

TEST_F(NotesVisit, NotesAreAskedForWhenShownAndForgottenWhenHidden) {
    auto pushed = notes_record("Pushed", "never read");
    auto asked = notes_record("Door code", "4711");
    phone_plays(approving({send(notes_start(1, 0, pushed.size())), send(core::StreamData{1, pushed}),
                           send(core::ClassDone{255}), expect(core::GetItem{1, kNotesId}),
                           send(notes_start(2, 1, asked.size())), send(core::StreamData{2, asked}), hold("shown"),
                           expect_kind<core::Bye>("the close"), send(core::Bye{0})}));
    message("ready");
    message("connect", phone_address());
    ASSERT_TRUE(pump_until([&] { return state->visit.link_state == LinkState::Approving; }));
    ASSERT_TRUE(phone().wait_held("approve"));
    phone().release();
    ASSERT_TRUE(pump_until([&] { return state->visit.wallet_ready; }));
    // Pushed while the panel is closed: only the id is kept.
    ASSERT_TRUE(pump_until([&] { return state->visit.items.id(WalletItem::Notes) == kNotesId; }));
    EXPECT_TRUE(ui_state()["notes"]["list"].empty());

    message("notes-show", "1");
    ASSERT_TRUE(pump_until([&] { return ui_state()["notes"]["list"].size() == 1; }));
    auto notes = ui_state()["notes"];
    EXPECT_EQ(notes["on"], true);
    EXPECT_EQ(notes["list"][0]["t"], "Door code");
    EXPECT_EQ(notes["list"][0]["b"], "4711");

    message("notes-show", "0");
    EXPECT_TRUE(ui_state()["notes"]["list"].empty());
    EXPECT_TRUE(state->visit.items.notes.empty());
    ASSERT_TRUE(phone().wait_held("shown"));
    phone().release();
    message("go");
    ASSERT_TRUE(pump_until([&] { return !state->has_session(); }));
    // The phone saw no write of any kind.
    auto failures = finish_phone();
    EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures[0]);
}

}  // namespace
}  // namespace orva::desktop::test
