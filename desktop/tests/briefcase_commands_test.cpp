// The Briefcase commands on the fake engine: adding a file in pieces (the one size limit, the
// pieces, the cleaning, the numbered names, the thumbnail), deleting, the folders, previews and
// reads from the phone, and what a dropped session leaves of a read.

#include "commands/briefcase_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/fake_session.hpp"
#include "support/hex.hpp"
#include "support/wallet_fixture.hpp"
#include "visit/file_names.hpp"
#include "visit/media_requests.hpp"
#include "visit/session_events.hpp"

namespace orva::desktop::test {
namespace {

namespace ev = core::session_event;
using nlohmann::json;
using orva::test::from_hex;

core::Bytes text_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

/// A JPEG with a comment, which the cleaner removes.
const core::Bytes kJpegWithComment = from_hex("FFD8 FFFE 0004 6869 FFDA 0008 01 0100 003F00 12 FFD9");
// The comment segment is six bytes: the marker FFFE, the length 0004, which counts itself, and the
// two bytes 6869. All the other bytes must come through unchanged.
const core::Bytes kJpegCleaned = from_hex("FFD8 FFDA 0008 01 0100 003F00 12 FFD9");

// Starts each test in a live, approved visit with the Wallet ready. Page commands go in through
// `message` and the phone's answers through `on_session_event`; the outcome is read from the
// recorded puts, the requested ranges, the toasts and the UI scripts.
class Briefcase : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
        state->visit.approved_at = now;
        session.install(*state);
    }

    /// Sends a whole file as the page does: announced, in pieces, then ended with a thumbnail.
    void add(std::string_view name, const core::Bytes& bytes, std::string_view thumbnail = "",
             std::size_t piece = 1'048'576) {
        // The announcement is the size, a line break and the name. An empty file sends no piece at
        // all and goes straight from here to the end message.
        message("brief-add", std::to_string(bytes.size()) + "\n" + std::string(name));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            auto end = std::min(bytes.size(), at + piece);
            message("brief-add-data", core::base64_encode(core::ByteView(bytes).subspan(at, end - at)));
        }
        message("brief-add-end", std::string(thumbnail));
    }
    // Makes a file known by its name, size and id without its bytes, so that opening it has to ask
    // the phone.
    void listed(std::string_view name, std::uint64_t size, std::uint32_t id) {
        on_session_event(*state, ev::ItemListed{core::SecretString("briefcase/" + std::string(name)), size, id, 5});
    }
    // Puts a file with its bytes straight into the list, without a recorded write, so
    // `writer.puts` shows just what the test itself causes.
    void held(std::string_view name, const core::Bytes& bytes, std::uint32_t id) {
        state->visit.briefcase.files.push_back(BriefcaseFile{core::SecretString(name), core::to_secret(bytes),
                                                             bytes.size(), id});
    }
    void range(std::uint32_t request_id, std::uint32_t item_id, std::uint64_t offset, core::Bytes bytes) {
        on_session_event(*state, ev::RangeArrived{core::to_secret(bytes), offset, request_id, item_id});
    }
    /// The "orva.preview" calls among the scripts since the last look, as JSON.
    std::vector<json> previews() {
        std::vector<json> out;
        // The prefix is 13 characters long, and the closing parenthesis makes 14: for
        // "orva.preview({})" with 16 characters, two are taken from position 13, which gives "{}".
        for (const auto& script : new_ui_scripts())
            if (script.starts_with("orva.preview(")) out.push_back(json::parse(script.substr(13, script.size() - 14)));
        return out;
    }
    std::vector<std::string> puts() const {
        std::vector<std::string> out;
        for (const auto& put : writer.puts)
            out.push_back(put.name + " class " + std::to_string(put.item_class) + " id " + std::to_string(put.item_id));
        return out;
    }

    FakeSession session;
};

TEST_F(Briefcase, OneSizeLimitForEveryFileAtTheStart) {
    // One Wallet write carries at most 16 MiB: a larger file is refused before any of it is sent.
    struct Case {
        std::uint64_t size;
        bool accepted;
    };
    // The limit itself passes and one byte more does not. The second case also starts while the
    // first addition is still open, so a refused announcement must leave no earlier addition
    // behind.
    const Case cases[] = {{16'777'216, true}, {16'777'217, false}, {67'108'864, false}, {0, true}};
    for (const auto& c : cases) {
        message("brief-add", std::to_string(c.size) + "\nfile.bin");
        EXPECT_EQ(state->visit.briefcase.adding.has_value(), c.accepted) << c.size;
        EXPECT_EQ(toasts(), c.accepted ? std::vector<std::string>{}
                                       : std::vector<std::string>{"Files up to 16 MB can be added for now."})
            << c.size;
    }
}

TEST_F(Briefcase, AFileAtTheLimitIsStoredWhole) {
    core::Bytes bytes(kMaxBriefcaseFile, 0x5A);
    // With the default piece of 1 MiB the file arrives in many messages, yet it must leave as one
    // put.
    add("big.bin", bytes);
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "briefcase/big.bin");
    EXPECT_EQ(writer.puts[0].payload.size(), kMaxBriefcaseFile);
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"Added big.bin. Orva does not remove details from this kind of file."});
}

TEST_F(Briefcase, AnAddedFileWaitsForItsAcknowledgementThenJoinsTheList) {
    // Sixteen bytes in pieces of five arrive as 5, 5, 5 and 1, so the text checked below also
    // proves that the pieces are joined in order.
    add("notes.txt", text_bytes("hello, briefcase"), "", 5);
    EXPECT_EQ(puts(), std::vector<std::string>{"briefcase/notes.txt class 5 id 0"});
    EXPECT_EQ(core::as_text(writer.puts[0].payload), "hello, briefcase");
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"Added notes.txt. Orva does not remove details from this kind of file."});
    // Before the acknowledgement the file has no id, so it shows under `sending` and not in the
    // file list.
    EXPECT_TRUE(state->visit.briefcase.files.empty());
    EXPECT_EQ(ui_state()["briefcase"]["sending"], json::parse(R"([{"n":"notes.txt","s":16}])"));

    // Acknowledges sequence 1, the first put, and gives the new item id 44; that moves the file
    // from `sending` to the list.
    on_session_event(*state, ev::EntryAcked{1, 44});
    EXPECT_EQ(ui_state()["briefcase"]["files"], json::parse(R"([{"i":44,"n":"notes.txt","s":16}])"));
    EXPECT_TRUE(ui_state()["briefcase"]["sending"].empty());
}

TEST_F(Briefcase, APhotoLosesItsHiddenDetailsAndItsThumbnailIsCleanedToo) {
    // The thumbnail is the same uncleaned JPEG, so both puts must carry the cleaned bytes. The
    // thumbnail is an item of its own, with another name prefix and class 4.
    add("photo.jpg", kJpegWithComment, core::base64_encode(kJpegWithComment));
    EXPECT_EQ(puts(),
              (std::vector<std::string>{"briefcase/photo.jpg class 5 id 0", "briefcase-thumb/photo.jpg class 4 id 0"}));
    EXPECT_EQ(writer.puts[0].payload, kJpegCleaned);
    EXPECT_EQ(writer.puts[1].payload, kJpegCleaned);
    // The page must get the cleaned thumbnail too, not the one it sent.
    auto scripts = ui_scripts();
    EXPECT_NE(std::ranges::find(scripts, "orva.thumb(\"photo.jpg\",\"data:image/jpeg;base64," +
                                             core::base64_encode(kJpegCleaned) + "\")"),
              scripts.end());
    EXPECT_EQ(toasts(), std::vector<std::string>{"Added photo.jpg. Hidden details removed."});
}

TEST_F(Briefcase, ThumbnailsThatAreNoJpegOrDoNotDecodeAreDroppedSilently) {
    const char* png_thumbnail = "iVBORw0KGgo=";
    // The cases are text that decodes to something other than a JPEG, text that is not base64, and
    // no thumbnail.
    for (std::string thumbnail : {std::string(png_thumbnail), std::string("not base64!"), std::string()}) {
        writer.puts.clear();
        add("a.txt", text_bytes("a"), thumbnail);
        ASSERT_EQ(writer.puts.size(), 1u) << thumbnail;
        // Just the start of the name is compared: the writes of earlier rounds are never
        // acknowledged and still hold "a.txt", so later rounds get a numbered name.
        EXPECT_TRUE(writer.puts[0].name.starts_with("briefcase/a")) << thumbnail;
    }
}

TEST_F(Briefcase, APictureThatCannotBeReadIsNotAdded) {
    // The bytes begin as a JPEG, but the FFE1 segment announces 7FFF (32767) bytes and a single
    // one follows. The file is refused, not stored uncleaned.
    add("broken.jpg", from_hex("FFD8 FFE1 7FFF 00"));
    EXPECT_TRUE(writer.puts.empty());
    EXPECT_EQ(toasts(), std::vector<std::string>{"broken.jpg was not added: it looks like a photo but could not be "
                                                 "read, so its hidden details could not be removed."});
}

TEST_F(Briefcase, NamesInUseGetTheFirstFreeNumber) {
    // Numbering starts at 2, which is taken here, so the first new photo becomes "photo (3).txt".
    // That one is then still waiting, so the next becomes "photo (4).txt".
    held("photo.txt", text_bytes("1"), 1);
    held("photo (2).txt", text_bytes("2"), 2);
    add("photo.txt", text_bytes("3"));
    // A name whose only dot is its first character gets its number at the end; the leading dot
    // itself is not kept.
    held("profile", text_bytes("4"), 3);
    add(".profile", text_bytes("5"));
    // A file still waiting for its acknowledgement holds its name too.
    add("photo.txt", text_bytes("6"));
    EXPECT_EQ(puts(),
              (std::vector<std::string>{"briefcase/photo (3).txt class 5 id 0", "briefcase/profile (2) class 5 id 0",
                                        "briefcase/photo (4).txt class 5 id 0"}));
}

TEST_F(Briefcase, WhenEveryNumberedNameIsTakenTheFileIsRefused) {
    held("a.txt", text_bytes("x"), 1);
    // Together with the plain name this takes every number from 2 to 999. The search for a free
    // name ends there, and the file must not replace one of the others.
    for (std::uint32_t n = 2; n <= 999; ++n) held(numbered_file_name("a.txt", n), text_bytes("x"), n);
    add("a.txt", text_bytes("new"));
    EXPECT_TRUE(writer.puts.empty());
    EXPECT_EQ(toasts(), std::vector<std::string>{"a.txt could not be added."});
}

TEST_F(Briefcase, PiecesThatDoNotAddUpDropTheAddition) {
    // A piece beyond the announced size drops the whole addition.
    message("brief-add", "4\nx.txt");
    message("brief-add-data", core::base64_encode(text_bytes("abc")));
    // Three bytes have arrived of the four announced; two more would make five.
    message("brief-add-data", core::base64_encode(text_bytes("de")));
    EXPECT_FALSE(state->visit.briefcase.adding);
    // The end message of an addition already dropped must add no toast of its own, which is why
    // three failed additions give exactly three toasts below.
    message("brief-add-end", "");
    // A piece that is not base64.
    message("brief-add", "4\ny.txt");
    message("brief-add-data", "ab$d");
    EXPECT_FALSE(state->visit.briefcase.adding);
    // Fewer bytes than announced.
    message("brief-add", "4\nz.txt");
    message("brief-add-data", core::base64_encode(text_bytes("abc")));
    // A shortfall shows at the end message and not earlier, since another piece could still have
    // come.
    message("brief-add-end", "");
    EXPECT_TRUE(writer.puts.empty());
    EXPECT_EQ(toasts(), std::vector<std::string>(3, "The file could not be read."));
}

TEST_F(Briefcase, AddingNeedsTheWalletFromThePhoneAndAUsableName) {
    // Of a path the last part counts, and ".." is no usable file name.
    message("brief-add", "3\n/some/folder/..");
    EXPECT_EQ(toasts(), std::vector<std::string>{"This file name cannot be used."});
    // A size that is no number and a message without a name are malformed, so they are ignored
    // without a toast.
    message("brief-add", "not a size\nx.txt");
    message("brief-add", "3");
    EXPECT_TRUE(toasts().empty());
    EXPECT_FALSE(state->visit.briefcase.adding);
    // The link, the approval and the Wallet are all still in place; the guest visit alone is what
    // refuses the file.
    state->visit.guest_until = now + std::chrono::minutes(5);
    message("brief-add", "3\nx.txt");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet from your phone first."});
}

TEST_F(Briefcase, DeleteTakesTheIdsOnTheLinesAndTheirThumbnails) {
    held("a.txt", text_bytes("a"), 12);
    held("b.txt", text_bytes("b"), 13);
    held("c.txt", text_bytes("c"), 14);
    state->visit.briefcase.thumbnail_ids.emplace(core::SecretString("b.txt"), 99);
    state->visit.briefcase.thumbnails.emplace(core::SecretString("b.txt"), core::to_secret(text_bytes("pic")));
    // The word and the empty line are skipped, and the space before 13 does no harm. File 14 is
    // not named and must stay.
    message("brief-delete", "12\nword\n\n 13");
    EXPECT_EQ(ui_state()["briefcase"]["files"], json::parse(R"([{"i":14,"n":"c.txt","s":1}])"));
    EXPECT_TRUE(state->visit.briefcase.thumbnails.empty());
    // Each delete waits under its item's name. The thumbnail of b.txt is a separate item with a
    // delete of its own, but the toast counts the two files and not three items.
    std::vector<std::string> waiting;
    for (const auto& [sequence, name] : state->visit.awaiting_ack) waiting.push_back(name);
    EXPECT_EQ(waiting, (std::vector<std::string>{"briefcase/a.txt", "briefcase/b.txt", "briefcase-thumb/b.txt"}));
    auto scripts = ui_scripts();
    // An empty second argument is how the page is told to drop the picture.
    EXPECT_NE(std::ranges::find(scripts, "orva.thumb(\"b.txt\",'')"), scripts.end());
    EXPECT_EQ(toasts(), std::vector<std::string>{"2 files deleted."});
    message("brief-delete", "14");
    EXPECT_EQ(toasts(), std::vector<std::string>{"1 file deleted."});
    // The id is no longer in the list, so the repeated command deletes nothing and shows nothing.
    message("brief-delete", "14");
    EXPECT_TRUE(toasts().empty());
}

TEST_F(Briefcase, FoldersAreStoredAsTheirJsonText) {
    // This is valid JSON but an array, and the folders must be an object.
    message("brief-folders", "[\"not an object\"]");
    // The brace and the spaces together are one character longer than the limit.
    message("brief-folders", "{" + std::string(kMaxFoldersText, ' '));
    EXPECT_EQ(toasts(), std::vector<std::string>(2, "The folders could not be saved."));
    message("brief-folders", R"({"folders":{"Trips":["a.txt"]}})");
    EXPECT_EQ(puts(), std::vector<std::string>{"wallet/folders class 2 id 0"});
    EXPECT_EQ(ui_state()["briefcase"]["folders"], R"({"folders":{"Trips":["a.txt"]}})");
    // Until the phone gives the new item its id, a second write would make a second item.
    message("brief-folders", R"({"folders":{}})");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet from your phone first."});
    EXPECT_EQ(writer.puts.size(), 1u);
}

TEST_F(Briefcase, PreviewsByKind) {
    // The bytes C3 A9 are a valid é and stay, while FF can never occur in UTF-8 and must become
    // the replacement character U+FFFD; otherwise the text could not go to the page as JSON.
    held("notes.txt", text_bytes("caf\xC3\xA9 \xFF!"), 1);
    held("pic.png", from_hex("89504E47"), 2);
    held("sheet.xlsx", text_bytes("PK"), 3);
    held("archive.zip", text_bytes("PK"), 4);
    // Takes away the scripts produced so far, so that `previews` sees just those of the four
    // commands below.
    new_ui_scripts();
    for (int id = 1; id <= 4; ++id) message("brief-open", std::to_string(id));
    // Text goes to the page as it is, a picture as a data URL and an office file as bare base64. A
    // kind without a preview still gets an answer, with empty data.
    EXPECT_EQ(previews(), (std::vector<json>{
                              json::parse(R"({"n":"notes.txt","k":"text","d":"café \uFFFD!"})"),
                              json::parse(R"({"n":"pic.png","k":"img","d":"data:image/png;base64,iVBORw=="})"),
                              json::parse(R"({"n":"sheet.xlsx","k":"office","d":"UEs="})"),
                              json::parse(R"({"n":"archive.zip","k":"none","d":""})"),
                          }));
    EXPECT_TRUE(session.ranges().empty());
}

TEST_F(Briefcase, LargeFilesAreNotPreviewedAndALargePictureOnASlowLinkShowsItsThumbnailFirst) {
    listed("huge.jpg", kMaxPreview + 1, 5);
    listed("huge.txt", kMaxPreview + 1, 6);
    listed("big.jpg", 600 * 1024, 7);
    state->visit.briefcase.thumbnails.emplace(core::SecretString("big.jpg"), core::to_secret(kJpegCleaned));
    message("brief-open", "5");
    message("brief-open", "6");
    // Asking for the full file does not get round the size limit either.
    message("brief-full", "5");
    EXPECT_EQ(toasts(), std::vector<std::string>(3, "This file is too large to preview."));
    // No read has been timed yet, and that counts as a slow link. The thumbnail goes out with
    // `low`, the file's id, and `size`, its full length, and nothing is asked from the phone.
    message("brief-open", "7");
    auto shown = previews();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], json({{"n", "big.jpg"},
                              {"k", "img"},
                              {"d", "data:image/jpeg;base64," + core::base64_encode(kJpegCleaned)},
                              {"low", 7},
                              {"size", 600 * 1024}}));
    EXPECT_TRUE(session.ranges().empty());
    // On a fast link the picture itself is read.
    state->visit.briefcase.last_fetch_rate = 4e6;
    // At 4,000,000 bytes a second the 614,400 bytes take about 0.15 seconds, so the detour through
    // the thumbnail is not needed.
    message("brief-open", "7");
    EXPECT_TRUE(previews().empty());
    ASSERT_EQ(session.ranges().size(), 1u);
}

TEST_F(Briefcase, AFileReadFromThePhoneComesInRangesOfAtMost4MiB) {
    // That is 6,292,690 bytes: a first range of 4,194,304 leaves 2,098,386 for the second.
    constexpr std::uint64_t size = 6 * 1'048'576 + 1234;
    listed("long.txt", size, 8);
    message("brief-full", "8");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Reading from your phone..."});
    std::vector<std::uint64_t> lengths;
    for (std::uint64_t offset = 0; offset < size;) {
        // Exactly one new request per round shows that the next range is asked for after the
        // previous one has arrived, not ahead of it.
        auto asked = session.ranges();
        ASSERT_EQ(asked.size(), 1u) << offset;
        EXPECT_EQ(asked[0].offset, offset);
        EXPECT_EQ(asked[0].item_id, 8u);
        lengths.push_back(asked[0].length);
        // Two ranges at half a second each make one second in all, so the measured rate in bytes
        // per second must equal the file's size.
        now += std::chrono::milliseconds(500);
        range(asked[0].request_id, 8, offset, core::Bytes(asked[0].length, 'x'));
        offset += asked[0].length;
    }
    EXPECT_EQ(lengths, (std::vector<std::uint64_t>{4'194'304, 2'098'386}));
    auto shown = previews();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["d"].get<std::string>().size(), size);
    ASSERT_TRUE(state->visit.briefcase.last_fetch_rate);
    EXPECT_NEAR(*state->visit.briefcase.last_fetch_rate, size / 1.0, 1.0);
    EXPECT_EQ(ui_state()["briefcase"]["readSpeed"], size);
    EXPECT_FALSE(state->visit.briefcase.reading);
}

TEST_F(Briefcase, AFileHereOrEmptyIsShownAtOnceWithoutAskingThePhone) {
    held("here.txt", text_bytes("kept"), 1);
    // A size of 0 already tells the whole content, so no range is needed.
    listed("empty.txt", 0, 2);
    message("brief-full", "1");
    message("brief-full", "2");
    EXPECT_EQ(previews(), (std::vector<json>{json::parse(R"({"n":"here.txt","k":"text","d":"kept"})"),
                                             json::parse(R"({"n":"empty.txt","k":"text","d":""})")}));
    EXPECT_TRUE(session.ranges().empty());
}

TEST_F(Briefcase, AudioAndVideoAreNeverReadWholeButPlayFromTheMediaAddress) {
    listed("song.mp3", 40'000'000, 21);
    listed("clip.webm", 30'000'000, 22);
    message("brief-full", "21");
    message("brief-open", "22");
    auto origin = state->views.media_origin;
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:"));
    // The page gets an address made of the media origin, the visit's token and the item id, in
    // place of the bytes. Both commands, full and open, give the same kind of answer.
    EXPECT_EQ(previews(),
              (std::vector<json>{
                  json({{"n", "song.mp3"}, {"k", "audio"}, {"d", origin + "/" + state->visit.media_token + "/21"}}),
                  json({{"n", "clip.webm"}, {"k", "video"}, {"d", origin + "/" + state->visit.media_token + "/22"}}),
              }));
    EXPECT_TRUE(session.ranges().empty());
    EXPECT_FALSE(state->visit.briefcase.reading);
}

TEST_F(Briefcase, APhoneThatCannotReadTheFileEndsTheRead) {
    listed("doc.txt", 100, 9);
    message("brief-full", "9");
    auto asked = session.ranges();
    ASSERT_EQ(asked.size(), 1u);
    // Discards the toast that announced the read, so the check below sees the failure alone.
    toasts();
    on_session_event(*state, ev::RequestFailed{asked[0].request_id + 1, 3});  // another request
    EXPECT_TRUE(state->visit.briefcase.reading);
    // The owner sees a plain sentence, while the code goes to the error ring.
    on_session_event(*state, ev::RequestFailed{asked[0].request_id, 3});
    EXPECT_FALSE(state->visit.briefcase.reading);
    EXPECT_EQ(toasts(), std::vector<std::string>{"Your phone could not read this file."});
    EXPECT_EQ(state->errors.lines().back(), "item request failed (code 3)");
}

TEST_F(Briefcase, ARangeThatIsEmptyOrRunsPastTheFileEndsTheRead) {
    // Either would leave the read asking for the same piece again, or holding more than the file.
    for (std::size_t length : {std::size_t{0}, std::size_t{101}}) {
        // The second round lists and opens the same file again, which also shows that a new read
        // can start after a failed one.
        listed("doc.txt", 100, 9);
        message("brief-full", "9");
        auto asked = session.ranges();
        ASSERT_EQ(asked.size(), 1u);
        toasts();
        // The file has 100 bytes, so 0 brings the read no further and 101 is one byte too many.
        range(asked[0].request_id, 9, 0, core::Bytes(length, 'x'));
        EXPECT_FALSE(state->visit.briefcase.reading) << length;
        EXPECT_TRUE(session.ranges().empty()) << length;
        EXPECT_EQ(toasts(), std::vector<std::string>{"Your phone could not read this file."}) << length;
    }
}

TEST_F(Briefcase, WithoutASessionNothingIsRead) {
    listed("doc.txt", 100, 9);
    // The file stays listed; what is gone is the session that could fetch its bytes.
    state->visit.session.reset();
    message("brief-full", "9");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet to read this file."});
}

TEST_F(Briefcase, ADroppedLinkEndsTheReadSoTheNextSessionsRepliesFindNothing) {
    listed("doc.txt", 100, 9);
    message("brief-full", "9");
    auto asked = session.ranges();
    ASSERT_EQ(asked.size(), 1u);
    on_session_event(*state, ev::LinkLost{core::CoreError::io()});
    EXPECT_FALSE(state->visit.briefcase.reading);
    // The next session numbers its requests from 1 again: a reply with the old id is no piece
    // of any read.
    session.install(*state);
    state->visit.link_state = LinkState::Live;
    // Drops the scripts made before the late reply, so a preview found below could come from that
    // reply alone.
    new_ui_scripts();
    range(asked[0].request_id, 9, 0, core::Bytes(100, 'x'));
    EXPECT_TRUE(previews().empty());
}

TEST_F(Briefcase, ARangeForAnotherFileOrOffsetIsNoPieceOfTheRead) {
    listed("doc.txt", 100, 9);
    message("brief-full", "9");
    auto asked = session.ranges();
    ASSERT_EQ(asked.size(), 1u);
    // Item 10 does not match the file being read, although the request id does.
    range(asked[0].request_id, 10, 0, core::Bytes(100, 'x'));
    // The item matches here, but the read stands at offset 0 and not at 50.
    range(asked[0].request_id, 9, 50, core::Bytes(50, 'x'));
    EXPECT_TRUE(previews().empty());
    // The read is still open after both strays: unlike an empty or overlong range, a mismatched
    // one is ignored, and the right piece still completes the preview.
    range(asked[0].request_id, 9, 0, core::Bytes(100, 'x'));
    EXPECT_EQ(previews().size(), 1u);
}

}  // namespace
}  // namespace orva::desktop::test
