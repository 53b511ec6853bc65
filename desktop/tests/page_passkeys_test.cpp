// The page passkey bridge's shell side on the fake engine: the checks of a page's request
// against the page's own address, what goes to the phone, and the answer going back to the
// document that asked. The session is a handle whose other ends the test holds: it reads the
// requests sent and hands in the phone's answers itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/event_handler.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "base/base64.hpp"
#include "phone/passkeys.hpp"
#include "support/shell_fixture.hpp"
#include "support/toasts.hpp"
#include "visit/page_passkeys.hpp"
#include "visit/session_events.hpp"

namespace orva::desktop::test {
namespace {

using nlohmann::json;
namespace ev = core::session_event;

// Stands for the document that asks in a test. The second nonce, in the same form of 32 hex
// digits, stands for another document at the same address.
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kOtherNonce = "fedcba9876543210fedcba9876543210";
const std::string kChallenge = "q83vEjRWeJCrze8SNFZ4kA";  // 16 bytes

// Builds the page's fields and also the values expected back, so both sides of a comparison go
// through one encoding.
std::string b64(std::string_view text) { return core::base64url_encode(core::as_bytes(text)); }

/// encodeURIComponent, as the bridge encodes each field.
std::string uri_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte is unsigned because UTF-8 bytes from 0x80 up would be negative in a signed char,
    // and `c >> 4` would then index before the start of kHex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            // Each remaining byte is escaped on its own: é (c3 a9) becomes %C3%A9. The separators
            // are escaped too, "&" as %26 and "|" as %7C, so neither can appear inside a field.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

/// One record as the bridge script queues it, fields in order.
struct PageRecord {
    // The defaults make a create that the shell accepts for the address set in SetUp, so a test
    // changes just the field it is about.
    std::string id = "1";
    std::string kind = "create";
    std::string origin = "https://shop.example";
    std::string rp_id;
    std::string challenge = kChallenge;
    std::string rp_name = "Shop";
    std::string user_id = b64("user-1");
    std::string user_name = "ann@shop.example";
    std::string display_name = "Ann";
    std::string credential_ids;
    std::string es256 = "1";
    // Resetting this leaves the twelfth field out altogether, which is not the same as sending an
    // empty one.
    std::optional<std::string> nonce = kNonce;

    std::string text() const {
        // Fields are told apart by position alone, so this order is part of the format. Swapping
        // two of them would put values under the wrong checks.
        std::vector<std::string> fields{id,      kind,      origin,       rp_id,          challenge, rp_name,
                                        user_id, user_name, display_name, credential_ids, es256};
        if (nonce) fields.push_back(*nonce);
        std::string out;
        // The separator goes between fields even when one is empty, so an empty field keeps its
        // place: without an rp id the text reads "1&create&https%3A%2F%2Fshop.example&&" and then
        // the challenge.
        for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "&" : "") + uri_component(fields[i]);
        return out;
    }
};

PageRecord create_record(std::string id) {
    PageRecord r;
    r.id = std::move(id);
    return r;
}

// A sign-in names no account, so the four account fields are blanked. Id, origin, challenge and
// nonce stay as in the default create.
PageRecord get_record() {
    PageRecord r;
    r.kind = "get";
    r.rp_name = r.user_id = r.user_name = r.display_name = "";
    return r;
}

// Gives the poll result in the form the script engine returns it, a JSON string literal with its
// quotes. The records need no further escaping, because percent-encoding leaves no quote or
// backslash in them.
std::string poll_text(const std::vector<PageRecord>& records) {
    std::string out = "\"";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "|" : "") + records[i].text();
    return out + "\"";
}

/// What the shell told the page: the arguments of one `done` call.
struct PageAnswer {
    std::uint32_t id = 0;
    std::string how;
    // Null when there is nothing to add, a string when an error has a message for the page, an
    // object when a credential is handed over.
    json payload;
    std::string nonce;
};

// A test puts page records in with poll(), reads what went to the phone with sent(), hands in a
// result with phone_answers() and reads what the page was told with answers(). The readers use up
// what they return, so a second call shows only what is new.
class PagePasskeys : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A fatal failure inside start() returns only from start(). The wrapper ends SetUp as
        // well, so nothing below runs on a shell that did not start.
        ASSERT_NO_FATAL_FAILURE(start());
        open_session();
        // The origin checks compare a record with this address, so it has to agree with the
        // default origin in PageRecord.
        state->visit.url = "https://shop.example/account";
        // Scripts the page was given during start-up are skipped, so answers() begins with what
        // the test itself causes.
        seen_page_scripts = engine.page->scripts.size();
    }

    /// A live session whose requests the test reads and whose events the test makes.
    void open_session() {
        // The session gets the sending end for commands and the receiving end for events, and the
        // test keeps the opposite ends. Calling this again replaces those ends, so commands not
        // yet read from the earlier session are gone.
        auto [command_sender, command_receiver] = core::make_channel<core::SessionInput>();
        auto [event_sender, event_receiver] = core::make_channel<core::SessionEvent>();
        auto [near, far] = core::pipe_pair();
        // Held by the fixture so that the session's transport keeps a peer for as long as the test
        // runs.
        far_end.emplace(std::move(far));
        commands.emplace(std::move(command_receiver));
        events.emplace(std::move(event_sender));
        state->visit.session.reset();
        // The thread is an empty one, so nothing takes commands off the channel until sent() does.
        state->visit.session.emplace(std::move(command_sender), std::move(event_receiver), core::new_shared_journal(),
                                     core::Transport(std::move(near)), std::thread{});
        // A session alone is not enough for a request to go to the phone; with the link marked as
        // lost the page gets "fallback".
        state->visit.link_state = LinkState::Live;
    }

    // Calls the handler directly, without the tick, its interval or the posted script result.
    // Those have a test of their own.
    void poll(const std::vector<PageRecord>& records) { on_passkey_request(*state, poll_text(records)); }

    /// The passkey requests the shell sent since the last look, with their request ids.
    std::vector<core::session_command::Passkey> sent() {
        std::vector<core::session_command::Passkey> out;
        // Empties the channel without waiting. Inputs that are not passkey commands are taken out
        // and discarded too, so they cannot be examined afterwards.
        while (auto input = commands->try_recv())
            if (auto* command = std::get_if<core::SessionCommand>(&*input))
                if (auto* passkey = std::get_if<core::session_command::Passkey>(command))
                    out.push_back(std::move(*passkey));
        return out;
    }

    /// The page's `done` calls since the last look.
    std::vector<PageAnswer> answers() {
        std::vector<PageAnswer> out;
        // The guard in front of the call makes it do nothing in a page that has no bridge object.
        const std::string prefix = "window.__orvaPasskey&&window.__orvaPasskey.done(";
        auto& scripts = engine.page->scripts;
        for (std::size_t i = seen_page_scripts; i < scripts.size(); ++i) {
            const auto& script = scripts[i].script;
            // The page's list also holds other scripts, such as the poll itself.
            if (!script.starts_with(prefix)) continue;
            // Cuts off the prefix and the closing parenthesis and puts brackets round the rest, so
            // that `done(1,"ok",{},"n")` is read as the JSON array `[1,"ok",{},"n"]`. This relies
            // on the script ending exactly at the parenthesis; a trailing semicolon would make the
            // parse throw.
            auto arguments = json::parse("[" + script.substr(prefix.size(), script.size() - prefix.size() - 1) + "]");
            out.push_back({arguments[0].get<std::uint32_t>(), arguments[1].get<std::string>(), arguments[2],
                           arguments[3].get<std::string>()});
        }
        // Moves past the scripts that were skipped as well, so the next call starts after
        // everything present now.
        seen_page_scripts = scripts.size();
        return out;
    }

    // Scripts for the shell's own interface that show no toast are left out of the result.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (const auto& script : new_ui_scripts())
            if (auto english = toast_english(script)) out.push_back(*english);
        return out;
    }

    // The event goes straight to the handler instead of through the event channel, so its effects
    // are there when this returns.
    void phone_answers(std::uint32_t request_id, core::PasskeyResponseRecord record) {
        on_session_event(*state, ev::PasskeyAnswered{std::move(record), request_id});
    }

    // Optional because the ends exist only once open_session() has made them.
    std::optional<core::Receiver<core::SessionInput>> commands;
    // Nothing is sent through it; holding it keeps the sending side of the session's event channel
    // open.
    std::optional<core::Sender<core::SessionEvent>> events;
    std::optional<core::PipeEnd> far_end;
    std::size_t seen_page_scripts = 0;
};

TEST_F(PagePasskeys, ACreateGoesToThePhoneWithClientDataBuiltFromThePagesAddress) {
    PageRecord record;
    record.rp_id = "SHOP.example";  // lowered before it is compared
    record.credential_ids = b64("old-1") + "," + b64("old-2");
    poll({record});
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0].record;
    EXPECT_EQ(request.kind, core::passkey_kind::kCreate);
    EXPECT_EQ(request.rp_id, "shop.example");
    EXPECT_EQ(request.rp_name, "Shop");
    EXPECT_EQ(request.user_handle, core::Bytes(core::as_bytes(std::string_view("user-1")).begin(),
                                               core::as_bytes(std::string_view("user-1")).end()));
    EXPECT_EQ(request.user_name, "ann@shop.example");
    EXPECT_EQ(request.display_name, "Ann");
    ASSERT_EQ(request.credential_ids.size(), 2u);
    EXPECT_EQ(core::as_text(request.credential_ids[1]), "old-2");
    // The phone receives only a hash, so the expected client data is rebuilt here and hashed for
    // the comparison.
    auto client_data = core::client_data_json(true, kChallenge, "https://shop.example");
    EXPECT_EQ(request.client_data_hash, core::sha256_digest(core::as_bytes(client_data)));
    // The page hears nothing until the phone has answered.
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(toasts(), std::vector<std::string>{"Approve the passkey for shop.example on your phone."});
    ASSERT_EQ(state->visit.passkey_requests.size(), 1u);
    // Entries are keyed by the request id the phone will repeat, and hold what is needed to answer
    // the page later: its own request number, its nonce, the exact text that was hashed and the
    // full address.
    const auto& pending = state->visit.passkey_requests.at(requests[0].request_id);
    EXPECT_EQ(pending.page_request, 1u);
    EXPECT_EQ(pending.nonce, kNonce);
    // The very text that was hashed must be kept, since the page has to receive client data that
    // matches what the phone signed.
    EXPECT_EQ(pending.client_data, client_data);
    EXPECT_EQ(pending.url, "https://shop.example/account");
}

// A site with no credentials to list sends an empty field: that is no ids, for a discoverable
// sign-in and for a create without exclusions alike.
TEST_F(PagePasskeys, AnEmptyCredentialListIsNoIds) {
    // Both records travel in one poll, so this also shows two requests being sent from a single
    // result.
    poll({get_record(), create_record("2")});
    auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].record.kind, core::passkey_kind::kGet);
    EXPECT_TRUE(requests[0].record.credential_ids.empty());
    EXPECT_TRUE(requests[0].record.user_handle.empty());
    EXPECT_EQ(requests[0].record.client_data_hash,
              core::sha256_digest(core::as_bytes(core::client_data_json(false, kChallenge, "https://shop.example"))));
    EXPECT_TRUE(requests[1].record.credential_ids.empty());
    EXPECT_TRUE(answers().empty());
}

struct CheckCase {
    const char* name;
    // Applied to a fresh default record, so whatever a case reports comes from this one change.
    std::function<void(PageRecord&)> change;
    /// Empty: the request goes to the phone; "-": dropped without an answer.
    std::string how;
    json payload = nullptr;
};

TEST_F(PagePasskeys, EachCheckAnswersAsTheTableSays) {
    // The challenge cases count base64url characters, not decoded bytes: 16 characters pass
    // although they hold only 12 bytes.
    const std::string long_challenge(1025, 'A');
    std::string many_ids;
    // The ids are distinct and well formed, "id-0" to "id-64", so it is their number that gets the
    // list refused.
    for (int i = 0; i < 65; ++i) many_ids += (i ? "," : "") + b64("id-" + std::to_string(i));
    const std::vector<CheckCase> cases = {
        {"plain create", [](PageRecord&) {}, ""},
        {"id with a plus", [](PageRecord& r) { r.id = "+7"; }, ""},
        {"id past 32 bits", [](PageRecord& r) { r.id = "4294967296"; }, "-"},
        {"id not a number", [](PageRecord& r) { r.id = "x"; }, "-"},
        {"unknown kind", [](PageRecord& r) { r.kind = "store"; }, "-"},
        {"origin of another site", [](PageRecord& r) { r.origin = "https://evil.example"; }, "-"},
        // The shell's origin has a lower-case host; the page's field is compared as it is.
        {"origin in capitals", [](PageRecord& r) { r.origin = "https://Shop.example"; }, "-"},
        {"eleven fields", [](PageRecord& r) { r.nonce.reset(); }, "-"},
        {"nonce not drawn by the bridge", [](PageRecord& r) { r.nonce = "x"; }, "-"},
        {"rp id of another site", [](PageRecord& r) { r.rp_id = "evil.example"; }, "SecurityError",
         "This site cannot use passkeys for that name."},
        {"rp id a public suffix", [](PageRecord& r) { r.rp_id = "com"; }, "SecurityError",
         "This site cannot use passkeys for that name."},
        {"challenge of 15", [](PageRecord& r) { r.challenge = "AAAAAAAAAAAAAAA"; }, "TypeError"},
        {"challenge of 16", [](PageRecord& r) { r.challenge = "AAAAAAAAAAAAAAAA"; }, ""},
        {"challenge of 1025", [&](PageRecord& r) { r.challenge = long_challenge; }, "TypeError"},
        {"challenge not base64url", [](PageRecord& r) { r.challenge = "AAAAAAAA+AAAAAAA/"; }, "TypeError"},
        {"create without ES256", [](PageRecord& r) { r.es256 = "0"; }, "NotSupportedError",
         "Orva passkeys use ES256, which this site does not accept."},
        {"an id that is not base64url", [](PageRecord& r) { r.credential_ids = b64("a") + ",*"; }, "TypeError"},
        {"an empty id among others", [](PageRecord& r) { r.credential_ids = b64("a") + ","; }, "TypeError"},
        {"65 ids", [&](PageRecord& r) { r.credential_ids = many_ids; }, "TypeError"},
        {"create without a user id", [](PageRecord& r) { r.user_id = ""; }, "TypeError"},
        {"a user name with a control character", [](PageRecord& r) { r.user_name = "ann\n"; }, "TypeError"},
    };
    // All cases share one shell. Reading both sent() and answers() in every round keeps one case's
    // output from counting in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageRecord record;
        c.change(record);
        poll({record});
        auto requests = sent();
        auto told = answers();
        if (c.how.empty()) {
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_TRUE(told.empty());
        } else if (c.how == "-") {
            // Silence on both sides is what separates a dropped record from a refused one, which
            // is told to the page below.
            EXPECT_TRUE(requests.empty());
            EXPECT_TRUE(told.empty());
        } else {
            EXPECT_TRUE(requests.empty());
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].how, c.how);
            EXPECT_EQ(told[0].payload, c.payload);
            // A refusal made by the shell itself carries the asking document's nonce, just as the
            // phone's answers do.
            EXPECT_EQ(told[0].nonce, kNonce);
        }
    }
    // A sign-in needs no ES256 field.
    auto get = get_record();
    // The same value gets a create refused with NotSupportedError, so the check has to depend on
    // the kind.
    get.es256 = "0";
    poll({get});
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(PagePasskeys, WithoutALiveOwnSessionThePlatformIsAsked) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"no session", [&] { state->visit.session.reset(); }},
        {"link lost", [&] { state->visit.link_state = LinkState::Lost; }},
        {"guest visit", [&] { state->visit.guest_until = now + std::chrono::minutes(30); }},
        {"Portable drive", [&] { state->visit.portable = OpenPortable{"/media/stick", nullptr}; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Each case starts again from a live session, as the one before may have removed it or
        // marked the link as lost.
        open_session();
        // open_session() does not touch these two, so they are cleared by hand. A guest time left
        // over would give "fallback" in the next case whatever that case changed.
        state->visit.guest_until.reset();
        state->visit.portable.reset();
        change();
        poll({PageRecord{}});
        auto told = answers();
        ASSERT_EQ(told.size(), 1u);
        // This is a word of its own rather than an error name, and it comes with no message.
        EXPECT_EQ(told[0].how, "fallback");
        EXPECT_EQ(told[0].payload, nullptr);
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(PagePasskeys, NamesAreCutTo256BytesAtACharacterBoundary) {
    PageRecord record;
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";  // é: 300 bytes
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // €: 300 bytes
    // The leading "a" shifts the two-byte characters to odd offsets. After 1 + 127 * 2 = 255 bytes
    // the next é would end at 257, so the cut falls at 255.
    record.rp_name = "a" + accented;
    // Here 128 characters fill exactly 256 bytes, so the whole limit is used.
    record.user_name = accented;
    // With three bytes to a character, 85 of them make 255 bytes and one more would pass the
    // limit.
    record.display_name = euros;
    poll({record});
    auto requests = sent();
    // On failure the number of answers is printed, which tells a refused request from one that was
    // dropped.
    ASSERT_EQ(requests.size(), 1u) << answers().size();
    EXPECT_EQ(requests[0].record.rp_name, "a" + accented.substr(0, 254));
    EXPECT_EQ(requests[0].record.user_name, accented.substr(0, 256));
    EXPECT_EQ(requests[0].record.display_name, euros.substr(0, 255));
}

TEST(CutAtCharacter, EndsOnACharacterBoundary) {
    // Four bytes long. After "ab", a limit of 5 falls inside it and leaves "ab", while 6 takes it
    // whole; on its own with a limit of 3, nothing is left.
    const std::string emoji = "\xf0\x9f\x98\x80";
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"ab" + emoji, 5, "ab"}, {"ab" + emoji, 6, "ab" + emoji},
        {emoji, 3, ""},    {"", 0, ""},
    };
    for (const auto& [text, limit, cut] : cases) EXPECT_EQ(cut_at_character(text, limit), cut) << text << limit;
}

TEST_F(PagePasskeys, APollIsTakenWholeOrNotAtAll) {
    // Scheme and host are lowered and the port is kept, while path, query and fragment go. An
    // address without a site gives an empty origin.
    EXPECT_EQ(page_origin("https://Shop.Example:8443/a?b#c"), "https://shop.example:8443");
    EXPECT_EQ(page_origin("about:blank"), "");

    const std::string good = PageRecord{}.text();
    // In order: an empty result, no quotes, no closing quote, a space before the closing quote, an
    // escaped quote inside, and a text more than 65,536 characters long. All but the first contain
    // a good record, and still none of it is sent.
    for (const std::string& text :
         {std::string("\"\""), good, "\"" + good, "\"" + good + " \"", "\"" + good + "|" + good + "\\\"\"",
          "\"" + good + "|" + std::string(65'536, 'a') + "\""}) {
        // Only the start is shown, because the last text would fill the log.
        SCOPED_TRACE(text.substr(0, 40));
        on_passkey_request(*state, text);
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(answers().empty());
    }

    // Nine records: the first eight are handled, in order.
    std::vector<PageRecord> nine;
    // Different ids make both the order and the record left out visible.
    for (int i = 1; i <= 9; ++i) nine.push_back(create_record(std::to_string(i)));
    poll(nine);
    auto requests = sent();
    ASSERT_EQ(requests.size(), 8u);
    // The page's own numbers are read back from the pending entries, found by the ids that were
    // sent.
    std::vector<std::uint32_t> page_ids;
    for (const auto& request : requests)
        page_ids.push_back(state->visit.passkey_requests.at(request.request_id).page_request);
    EXPECT_EQ(page_ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // No site: an http page of another computer.
    state->visit.url = "http://shop.example/";
    PageRecord plain;
    // The origin agrees with the page's address, so a mismatch cannot be the reason the record is
    // dropped.
    plain.origin = "http://shop.example";
    poll({plain});
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(answers().empty());
}

TEST_F(PagePasskeys, TheTickPollsOnlyWebPagesAndPassesOnlyQueuedRecords) {
    // The pointers lead into the page's script list, which grows with each poll, so the list is
    // searched again after a tick instead of keeping old results.
    auto polls = [&] {
        std::vector<FakeScript*> out;
        for (auto& script : engine.page->scripts)
            if (script.script == kPasskeyPollScript) out.push_back(&script);
        return out;
    };
    state->visit.url = "about:blank";
    // A full second passes first, so it is the address and not the interval that holds the poll
    // back.
    now += std::chrono::seconds(1);
    tick_passkey_poll(*state);
    EXPECT_TRUE(polls().empty());

    state->visit.url = "https://shop.example/account";
    now += std::chrono::seconds(1);
    tick_passkey_poll(*state);
    // The interval is 300 ms: at 299 ms after the first poll no second one runs, and the single
    // millisecond added further down lets it run.
    now += std::chrono::milliseconds(299);
    tick_passkey_poll(*state);
    ASSERT_EQ(polls().size(), 1u);
    polls()[0]->done(ScriptResult{true, "\"\""});
    // An empty queue is recognised as soon as the script returns, so the loop is not given work
    // for it.
    EXPECT_TRUE(posted().empty());

    now += std::chrono::milliseconds(1);
    tick_passkey_poll(*state);
    ASSERT_EQ(polls().size(), 2u);
    polls()[1]->done(ScriptResult{true, poll_text({PageRecord{}})});
    // The script's result is only posted to the loop; the request goes out once the loop handles
    // it.
    handle_posted();
    EXPECT_EQ(sent().size(), 1u);

    // A poll from before the link generation moved on is dropped.
    now += std::chrono::seconds(1);
    tick_passkey_poll(*state);
    // The generation changes while the script is still running, so its result belongs to the
    // earlier link.
    state->phone.link_generation += 1;
    polls()[2]->done(ScriptResult{true, poll_text({create_record("2")})});
    handle_posted();
    EXPECT_TRUE(sent().empty());
}

/// The phone's answers, made by the phone's own authenticator from what the shell sent.
class PagePasskeyAnswers : public PagePasskeys {
protected:
    core::session_command::Passkey ask(const PageRecord& record) {
        poll({record});
        auto requests = sent();
        // This function returns a value, so a fatal assertion cannot be used here. A failed count
        // is reported, and an empty command is returned when nothing was sent.
        EXPECT_EQ(requests.size(), 1u);
        // Clears the "Approve the passkey" toast, so a later toasts() shows only what the answer
        // caused.
        toasts();
        return requests.empty() ? core::session_command::Passkey{} : requests[0];
    }
    // The authenticator's stored passkeys, carried from a creation to the sign-in that uses them.
    core::PasskeyList passkeys;
};

TEST_F(PagePasskeyAnswers, ACreatedPasskeyAndASignInReachThePageAsCredentials) {
    auto create = ask(PageRecord{});
    // Returns the new passkey list together with the response, and the list has to be kept for the
    // sign-in below to find the credential.
    auto made = core::make_credential({}, create.record, 1);
    ASSERT_TRUE(made);
    passkeys = made->first;
    phone_answers(create.request_id, made->second);
    auto told = answers();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].id, 1u);
    EXPECT_EQ(told[0].how, "ok");
    EXPECT_EQ(told[0].nonce, kNonce);
    const auto& created = told[0].payload;
    std::vector<std::string> keys;
    for (const auto& [key, value] : created.items()) keys.push_back(key);
    // The count guards against extra fields; the five expected ones are checked by name below.
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_EQ(created["id"], core::base64url_encode(made->second.credential_id));
    EXPECT_EQ(created["clientDataJSON"], b64(core::client_data_json(true, kChallenge, "https://shop.example")));
    EXPECT_EQ(created["attestationObject"], core::base64url_encode(made->second.data));
    // The shell takes the authenticator data and the public key out of the attestation object, so
    // the page gets them as separate fields.
    EXPECT_EQ(created["authenticatorData"], core::base64url_encode(*core::find_auth_data(made->second.data)));
    EXPECT_EQ(created["publicKey"], core::base64url_encode(*core::spki_from_cose_key(made->second.data)));
    EXPECT_EQ(toasts(), std::vector<std::string>{"Passkey saved in your Wallet."});
    EXPECT_TRUE(state->visit.passkey_requests.empty());

    auto get = ask(get_record());
    auto assertion = core::get_assertion(passkeys, 0, get.record);
    ASSERT_TRUE(assertion);
    phone_answers(get.request_id, *assertion);
    told = answers();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].how, "ok");
    const auto& signed_in = told[0].payload;
    EXPECT_EQ(signed_in["clientDataJSON"], b64(core::client_data_json(false, kChallenge, "https://shop.example")));
    // For a sign-in the response's data is the authenticator data itself, whereas for a creation
    // it is the attestation object.
    EXPECT_EQ(signed_in["authenticatorData"], core::base64url_encode(assertion->data));
    EXPECT_EQ(signed_in["signature"], core::base64url_encode(assertion->signature));
    EXPECT_EQ(signed_in["userHandle"], b64("user-1"));
    // A sign-in succeeds without a toast, unlike a creation.
    EXPECT_TRUE(toasts().empty());
}

TEST_F(PagePasskeyAnswers, RefusalsAndUnreadableAnswersReachThePageAsErrors) {
    struct Case {
        std::uint8_t status;
        std::string how;
        json payload;
    };
    // Three statuses give the page the same bare error, so it cannot tell a refusal from having no
    // passkey. Only an account that is already registered gets its own name and message.
    const std::vector<Case> cases = {
        {core::passkey_status::kRefused, "NotAllowedError", nullptr},
        {core::passkey_status::kNoPasskey, "NotAllowedError", nullptr},
        {core::passkey_status::kBadRequest, "NotAllowedError", nullptr},
        {core::passkey_status::kAlreadyRegistered, "InvalidStateError",
         "A passkey for this account is already in your Wallet."},
    };
    for (const auto& c : cases) {
        // The status is part of the trace because three cases share one error name.
        SCOPED_TRACE(c.how + std::to_string(c.status));
        // Every case needs a new request, since an answer uses up the pending entry.
        auto create = ask(PageRecord{});
        phone_answers(create.request_id, core::failed_passkey_response(c.status, core::passkey_kind::kCreate));
        auto told = answers();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].how, c.how);
        EXPECT_EQ(told[0].payload, c.payload);
    }
    // A creation whose attestation object does not read.
    auto create = ask(PageRecord{});
    core::PasskeyResponseRecord broken;
    // An empty CBOR map, which has none of the parts the page's answer is built from.
    broken.data = {0xa0};
    phone_answers(create.request_id, broken);
    auto told = answers();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].how, "UnknownError");
    // No toast may claim that a passkey was saved when the page was told of an error.
    EXPECT_TRUE(toasts().empty());
    EXPECT_TRUE(state->visit.passkey_requests.empty());
}

// Page request ids start at 1 in every document, so an answer is sent with the nonce of the
// document that asked: after a reload at the same address, the new document's bridge ignores
// the old document's answer and gets its own.
TEST_F(PagePasskeyAnswers, AnAnswerCarriesTheNonceOfTheDocumentThatAsked) {
    auto first = ask(get_record());
    auto reloaded = get_record();
    reloaded.nonce = kOtherNonce;
    auto second = ask(reloaded);
    // Both records have page id 1, so only the shell's own ids keep the two requests apart.
    ASSERT_NE(first.request_id, second.request_id);
    // The later request is answered first, so pairing answers with requests by order of arrival
    // would give the wrong nonces.
    phone_answers(second.request_id, core::failed_passkey_response(core::passkey_status::kRefused, 2));
    phone_answers(first.request_id, core::failed_passkey_response(core::passkey_status::kNoPasskey, 2));
    auto told = answers();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].id, 1u);
    EXPECT_EQ(told[0].nonce, kOtherNonce);
    EXPECT_EQ(told[1].id, 1u);
    EXPECT_EQ(told[1].nonce, kNonce);
    // Each answer is used once; an id the shell never sent is ignored.
    phone_answers(first.request_id, core::failed_passkey_response(core::passkey_status::kRefused, 2));
    phone_answers(999, core::failed_passkey_response(core::passkey_status::kRefused, 2));
    EXPECT_TRUE(answers().empty());
}

TEST_F(PagePasskeyAnswers, AnAnswerForAPageThatMovedOnIsDropped) {
    auto create = ask(PageRecord{});
    // The site is the same and only the path differs: the pending entry holds the full address, so
    // this already counts as another page.
    state->visit.url = "https://shop.example/other";
    auto made = core::make_credential({}, create.record, 1);
    ASSERT_TRUE(made);
    phone_answers(create.request_id, made->second);
    EXPECT_TRUE(answers().empty());
    EXPECT_TRUE(toasts().empty());
    // A dropped answer still removes its entry.
    EXPECT_TRUE(state->visit.passkey_requests.empty());
}

// Request ids start again in every session: a request the dropped link never answered is
// refused to the page, and the new session's answer under the same id goes nowhere.
TEST_F(PagePasskeyAnswers, ADroppedLinkRefusesWhatItLeftUnanswered) {
    auto create = ask(PageRecord{});
    // The loss itself answers the page, so its promise does not wait for a phone that can no
    // longer reply.
    on_session_event(*state, ev::LinkLost{core::CoreError::io(104)});
    auto told = answers();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].how, "NotAllowedError");
    EXPECT_EQ(told[0].nonce, kNonce);
    EXPECT_TRUE(state->visit.passkey_requests.empty());

    open_session();
    auto again = ask(get_record());
    // The same number comes up again, so an entry left from the old session would have been
    // matched by the new session's answer.
    EXPECT_EQ(again.request_id, create.request_id);
    phone_answers(again.request_id, core::failed_passkey_response(core::passkey_status::kRefused, 2));
    told = answers();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].how, "NotAllowedError");
}

TEST_F(PagePasskeyAnswers, TheResetForgetsPendingRequests) {
    auto create = ask(PageRecord{});
    reset_after_session(*state);
    EXPECT_TRUE(state->visit.passkey_requests.empty());
    // Discards whatever the reset told the page, so the last check sees only the late answer.
    answers();
    open_session();
    // The address and the live link are put back as they were, so the late answer goes unused
    // because its entry is gone and not because the page differs.
    state->visit.url = "https://shop.example/account";
    phone_answers(create.request_id, core::failed_passkey_response(core::passkey_status::kRefused, 1));
    EXPECT_TRUE(answers().empty());
}

TEST_F(PagePasskeys, ThePageViewGetsTheBridge) {
    // The page view's setup has to carry the protections before the script in them can be read.
    ASSERT_TRUE(engine.page_setup.protections);
    const auto& script = engine.page_setup.protections->passkey_script;
    // The script has to use the same global name that the shell's `done` calls look up.
    EXPECT_NE(script.find("__orvaPasskey"), std::string::npos);
    EXPECT_NE(script.find("PublicKeyCredential"), std::string::npos);
}

}  // namespace
}  // namespace orva::desktop::test
