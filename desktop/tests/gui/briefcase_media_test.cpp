// ctest-labels: gui
// Briefcase audio on the real engine: the simulated phone's demonstration tone, never held on
// this computer, plays in the UI page's player from the loopback media endpoint, range by range
// from the phone.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "app/script_json.hpp"
#include "support/main_context.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

using namespace std::chrono_literals;

class BriefcaseMedia : public SimWindowTest {
protected:
    BriefcaseMedia() : SimWindowTest("briefcase-media") {}
};

TEST_F(BriefcaseMedia, TheDemonstrationTonePlaysFromThePhonesBytes) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;

    ASSERT_NO_FATAL_FAILURE(start_sim_visit(state));

    auto tone = [&] { return briefcase_file(state, "tone.wav"); };
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready && tone() != nullptr; }, 60s)) << link_text(state);
    // Only listed: its bytes stay on the phone.
    ASSERT_FALSE(tone()->bytes);
    ASSERT_GT(tone()->size, 1'048'576u);
    auto id = tone()->item_id;

    // The page learns whether any media element of it can play, or why not.
    ui_result(state,
              "window.played='';document.addEventListener('canplay',()=>{window.played='canplay'},true);"
              "document.addEventListener('error',(e)=>{if(e.target&&e.target.error)"
              "window.played='error '+e.target.error.code},true);true");
    ui_result(state, "orva.open('briefcase');true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "brief-list"); }, 20s));
    ui_result(state, "send('brief-open'," + json_string(std::to_string(id)) + ");true");
    ASSERT_TRUE(pump_until([&] { return shown(state, "brief-player"); }, 20s));
    EXPECT_EQ(ui_result(state, "document.getElementById('brief-player').src"),
              json_string(state.views.media_origin + "/" + state.visit.media_token + "/" + std::to_string(id)));
    auto received = state.bytes_received;
    ASSERT_TRUE(pump_until([&] { return ui_result(state, "window.played") != "\"\""; }, 60s));
    EXPECT_EQ(ui_result(state, "window.played"), "\"canplay\"");
    // The player's bytes came from the phone in ranges; none of them stayed on this computer.
    EXPECT_GT(state.bytes_received, received);
    EXPECT_FALSE(tone()->bytes);
    // A request without this visit's token is refused.
    EXPECT_EQ(ui_result(state,
                        "window.stale='';const a=new Audio(" +
                            json_string(state.views.media_origin + "/" + std::string(32, '0') + "/" +
                                        std::to_string(id)) +
                            ");a.onerror=()=>{window.stale='error'};a.oncanplay=()=>{window.stale='played'};true"),
              "true");
    ASSERT_TRUE(pump_until([&] { return ui_result(state, "window.stale") != "\"\""; }, 30s));
    EXPECT_EQ(ui_result(state, "window.stale"), "\"error\"");
}

TEST_F(BriefcaseMedia, ThePanelSendsAFileInPiecesAndAPictureWithItsThumbnail) {
    open_shell();
    if (HasFatalFailure()) return;
    auto& state = *shell;
    ASSERT_NO_FATAL_FAILURE(start_sim_visit(state));
    ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s)) << link_text(state);
    auto stored = [&](std::string_view name) { return briefcase_file(state, name); };

    // A file above the limit is refused at once and never sent.
    ui_result(state, "briefAdd(new File([new Uint8Array(16777217)],'huge.bin'));true");
    ASSERT_TRUE(pump_until(
        [&] {
            return ui_result(state, "document.getElementById('messages').textContent.includes('Files up to 16 MB')") ==
                   "true";
        },
        20s));
    EXPECT_FALSE(state.visit.briefcase.adding);

    // Three pieces of text, and a picture the page draws its thumbnail of.
    ui_result(state,
              "(async()=>{await briefAdd(new File([new Uint8Array(2500000).fill(65)],'letters.txt',"
              "{type:'text/plain'}));const c=document.createElement('canvas');c.width=640;c.height=320;"
              "c.getContext('2d').fillRect(0,0,640,320);const png=await new Promise((r)=>c.toBlob(r,'image/png'));"
              "await briefAdd(new File([png],'drawn.png',{type:'image/png'}));})();true");
    ASSERT_TRUE(pump_until([&] { return stored("letters.txt") && stored("drawn.png"); }, 60s));
    EXPECT_EQ(stored("letters.txt")->size, 2'500'000u);
    ASSERT_TRUE(pump_until([&] { return state.visit.briefcase.thumbnail_ids.contains("drawn.png"); }, 30s));
    EXPECT_TRUE(state.visit.briefcase.thumbnails.contains("drawn.png"));
    EXPECT_EQ(ui_result(state, "THUMBS.get('drawn.png').startsWith('data:image/jpeg;base64,/9j/')"), "true");
    // Its thumbnail is at most 320 pixels on its longer side.
    ui_result(state,
              "window.thumbWidth=0;(()=>{const i=new Image();i.onload=()=>{window.thumbWidth=i.naturalWidth};"
              "i.src=THUMBS.get('drawn.png')})();true");
    EXPECT_TRUE(pump_until([&] { return ui_result(state, "window.thumbWidth") == "320"; }, 10s));
}

}  // namespace
}  // namespace orva::desktop::test
