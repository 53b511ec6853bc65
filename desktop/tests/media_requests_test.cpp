// The media handler: kinds by name, Range headers, the replies from bytes held here and from the
// phone's ranges, the cap on ranges asked at once, and every waiting request answered when its
// session ends; then the loopback endpoint itself, over a real socket.

#include "visit/media_requests.hpp"

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/event_handler.hpp"
#include "app/lifecycle.hpp"
#include "engine/media_server.hpp"
#include "phone/phone_connect.hpp"
#include "support/fake_session.hpp"
#include "support/wallet_fixture.hpp"
#include "visit/media_ranges.hpp"
#include "visit/session_events.hpp"

namespace orva::desktop::test {
namespace {

namespace ev = core::session_event;

// One recorded answer. The headers keep the order in which they were given, so tests can compare
// the whole list; the reason phrase is not kept.
struct Reply {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/// Keeps every answer it is given; a second answer would show as a second entry.
class RecordingResponder : public MediaResponder {
public:
    // The list is shared because the responder is handed over to the handler, while the test goes
    // on reading the answers from its own pointer.
    explicit RecordingResponder(std::shared_ptr<std::vector<Reply>> replies) : replies_(std::move(replies)) {}
    void respond(std::uint16_t status, const std::string&,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string body) override {
        replies_->push_back({status, headers, std::move(body)});
    }

private:
    std::shared_ptr<std::vector<Reply>> replies_;
};

// Names are compared exactly, case included, and the first match wins. The marker for a missing
// header makes a failed comparison readable.
std::string header(const Reply& reply, std::string_view name) {
    for (const auto& [n, v] : reply.headers)
        if (n == name) return v;
    return "<none>";
}

TEST(MediaKinds, ByTheLastExtensionInAnyCase) {
    struct Case {
        const char* name;
        MediaKind kind;
    };
    // Only what follows the last dot counts, so `song.mp3.exe` is not audio and a trailing dot
    // leaves no extension at all. A name without a dot is looked up whole, which is why plain
    // `mp3` is audio and `README` is nothing.
    const Case cases[] = {
        {"song.MP3", {"audio", "audio/mpeg"}},
        {"tone.wav", {"audio", "audio/wav"}},
        {"a.b.ogg", {"audio", "audio/ogg"}},
        {"clip.M4V", {"video", "video/mp4"}},
        {"x.webm", {"video", "video/webm"}},
        {"photo.JPeG", {"img", "image/jpeg"}},
        {"notes.md", {"text", "text/plain"}},
        {"sheet.ods", {"office", "application/octet-stream"}},
        {"README", {"none", ""}},
        {"archive.tar.", {"none", ""}},
        {"mp3", {"audio", "audio/mpeg"}},
        {"song.mp3.exe", {"none", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(media_kind_and_type(c.name), c.kind) << c.name;
}

TEST(MediaRanges, TheFirstRangeThatCanBeServed) {
    using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    constexpr std::uint64_t size = 3'000'000;
    struct Case {
        std::optional<std::string_view> value;
        Range range;
    };
    // Both ends of a range are inclusive, so the last byte is 2999999. An end past it, or a suffix
    // longer than the file, is cut to fit, but a start at 3000000 is refused. Spaces and plus
    // signs are let through, while the unit must be lower-case `bytes`. The last case is 2 to the
    // power of 64, which must be refused and not wrap round to 0, as that would serve the file
    // from its start.
    const Case cases[] = {
        {std::nullopt, std::pair{0ull, size - 1}},
        {"bytes=2999990-", std::pair{2'999'990ull, size - 1}},
        {"bytes=-10", std::pair{2'999'990ull, size - 1}},
        {"bytes=-5000000", std::pair{0ull, size - 1}},
        {" bytes= 0 - 1 , 5-6", std::pair{0ull, 1ull}},
        {"bytes=+5-+7", std::pair{5ull, 7ull}},
        {"bytes=10-99999999", std::pair{10ull, size - 1}},
        {"bytes=3000000-", std::nullopt},
        {"bytes=5-3", std::nullopt},
        {"Bytes=0-1", std::nullopt},
        {"items=0-1", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=5", std::nullopt},
        {"bytes=x-3", std::nullopt},
        {"bytes=18446744073709551616-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value, size), c.range) << c.value.value_or("<none>");
    // An empty file has no last byte, and `size - 1` would wrap to a huge number, so there is no
    // range even without a header.
    EXPECT_EQ(parse_range_header(std::nullopt, 0), std::nullopt);
}

// A live visit with three files: 7 is audio held here, 8 is audio of which only the size is known,
// so its bytes must come from the phone, and 9 is a picture. The fake session records the ranges
// it is asked for, and the tests play the phone's part by passing in the events themselves.
class Media : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
        state->visit.approved_at = now;
        session.install(*state);
        // A held audio file of S bytes, each byte its offset modulo 251.
        for (std::uint64_t i = 0; i < kSize; ++i) held_bytes.push_back(static_cast<std::uint8_t>(i % 251));
        state->visit.briefcase.files.push_back(BriefcaseFile{core::SecretString("tone.wav"),
                                                             core::to_secret(held_bytes), kSize, 7});
        state->visit.briefcase.files.push_back(BriefcaseFile{core::SecretString("long.ogg"), std::nullopt, kSize, 8});
        // The picture's bytes are held too, so when it is refused the reason is its kind and not
        // missing data.
        state->visit.briefcase.files.push_back(BriefcaseFile{core::SecretString("pic.jpg"), core::to_secret(held_bytes),
                                                             kSize, 9});
    }
    /// Serves "/{token}{rest}" with a Range header (or none) and gives the replies so far.
    void get(std::string rest, std::optional<std::string> range = std::nullopt, std::string token = "") {
        MediaRequestData request;
        // An empty token stands for the visit's current one, read at the time of the call, so it
        // still fits after a reset has drawn another.
        request.uri = "/" + (token.empty() ? state->visit.media_token : token) + rest;
        if (range) request.headers["Range"] = *range;
        serve_media_request(*state, request, std::make_shared<RecordingResponder>(replies));
    }
    // The expected body for a piece of a held file. Nothing checks the bounds: `from + count` must
    // not go past `kSize`.
    std::string held(std::uint64_t from, std::uint64_t count) const {
        return std::string(held_bytes.begin() + from, held_bytes.begin() + from + count);
    }

    // More than 1 MiB (1048576 bytes) and less than twice that, so a request for the whole file
    // has to be cut and a second piece would finish it. As the pattern repeats every 251 bytes, a
    // piece wrongly taken from 1048576 would start with 149 instead of 0.
    static constexpr std::uint64_t kSize = 1'500'000;
    core::Bytes held_bytes;
    FakeSession session;
    std::shared_ptr<std::vector<Reply>> replies = std::make_shared<std::vector<Reply>>();
};

TEST_F(Media, AHeldFileIsServedInPiecesOfAtMost1MiB) {
    get("/7");
    ASSERT_EQ(replies->size(), 1u);
    const auto& first = replies->back();
    // Partial content even though no Range header was sent: the file is larger than one piece, and
    // `Content-Range` tells the player how much it got and how much there is.
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "audio/wav"},
                                                                {"Accept-Ranges", "bytes"},
                                                                {"Content-Range", "bytes 0-1048575/1500000"},
                                                                {"Cache-Control", "no-store"},
                                                                {"Access-Control-Allow-Origin", "*"},
                                                                {"Access-Control-Expose-Headers", "Content-Range"}}));
    EXPECT_EQ(first.body, held(0, 1'048'576));
    get("/+7", "bytes=1499990-");
    EXPECT_EQ(header(replies->back(), "Content-Range"), "bytes 1499990-1499999/1500000");
    // The id in the path was written `+7` and still finds item 7. Ten bytes remain from offset
    // 1499990, the same ten that the suffix form `-10` asks for next.
    EXPECT_EQ(replies->back().body, held(1'499'990, 10));
    get("/7", "bytes=-10");
    EXPECT_EQ(replies->back().body, held(1'499'990, 10));
    get("/7?t=1", "bytes=0-1, 5-6");
    // The query after the id is ignored, and of several ranges only the first is served.
    EXPECT_EQ(header(replies->back(), "Content-Range"), "bytes 0-1/1500000");
    // Bytes held here are never asked of the phone.
    EXPECT_TRUE(session.ranges().empty());
}

TEST_F(Media, RefusedRequests) {
    struct Case {
        std::string path;
        std::optional<std::string> range;
        std::string token;
        std::uint16_t status;
    };
    // An unusable range on a file that can be played gives 416; a wrong token, a malformed or
    // unknown id, or a file that is not playable gives 404. 4294967296 is one more than the
    // largest 32-bit number.
    const Case cases[] = {
        {"/7", "bytes=1500000-", "", 416},
        {"/7", "bytes=5-3", "", 416},
        {"/7", "Bytes=0-1", "", 416},
        {"/7", "items=0-1", "", 416},
        {"/9", std::nullopt, "", 404},                    // a picture
        {"/7", std::nullopt, std::string(32, '0'), 404},  // last visit's token
        {"/-7", std::nullopt, "", 404},
        {"/7/x", std::nullopt, "", 404},
        {"/", std::nullopt, "", 404},
        {"/4294967296", std::nullopt, "", 404},
        {"/12", std::nullopt, "", 404},  // no such file
    };
    for (const auto& c : cases) {
        get(c.path, c.range, c.token);
        ASSERT_FALSE(replies->empty());
        EXPECT_EQ(replies->back().status, c.status) << c.path << " " << c.range.value_or("");
        EXPECT_TRUE(replies->back().body.empty());
        // A 416 carries nothing but the file's full size, from which the client can work out a
        // range that fits. The 404s are marked `no-store` instead.
        if (c.status == 416)
            EXPECT_EQ(replies->back().headers,
                      (std::vector<std::pair<std::string, std::string>>{{"Content-Range", "bytes */1500000"}}));
        else
            EXPECT_EQ(header(replies->back(), "Cache-Control"), "no-store");
    }
    // The list grows over all the cases, so equal sizes mean that each request got exactly one
    // answer.
    EXPECT_EQ(replies->size(), std::size(cases));
    // A Range value with a character outside visible ASCII counts as none: the file from its start.
    get("/7", "bytes=5-6\x01");
    EXPECT_EQ(header(replies->back(), "Content-Range"), "bytes 0-1048575/1500000");
}

TEST_F(Media, RangesFromThePhoneAreAnsweredWhenTheyArrive) {
    get("/8", "bytes=100-");
    // No answer yet: the responder waits with the request until the phone's bytes come.
    EXPECT_TRUE(replies->empty());
    auto asked = session.ranges();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].item_id, 8u);
    EXPECT_EQ(asked[0].offset, 100u);
    // From offset 100 there are 1499900 bytes left, more than one piece, so the phone is asked for
    // 1048576. The last byte sent is then 100 + 1048576 - 1 = 1048675, as the header below says.
    EXPECT_EQ(asked[0].length, 1'048'576u);
    on_session_event(*state,
                     ev::RangeArrived{core::to_secret(core::Bytes(1'048'576, 'r')), 100, asked[0].request_id, 8});
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->back().status, 206);
    EXPECT_EQ(header(replies->back(), "Content-Type"), "audio/ogg");
    EXPECT_EQ(header(replies->back(), "Content-Range"), "bytes 100-1048675/1500000");
    EXPECT_EQ(replies->back().body, std::string(1'048'576, 'r'));
    // An answered request must leave the list, or it would go on counting towards the cap on
    // waiting ranges.
    EXPECT_TRUE(state->visit.briefcase.range_requests.empty());
}

TEST_F(Media, AReplyMustMatchTheRequestsIdItemAndOffset) {
    get("/8", "bytes=100-199");
    auto asked = session.ranges();
    ASSERT_EQ(asked.size(), 1u);
    // The first reply has the wrong offset and the second the wrong item, both under the right
    // request id. Neither may answer the request or use it up: the third, which matches in all
    // three, still finds it waiting.
    on_session_event(*state, ev::RangeArrived{core::to_secret(core::Bytes(100, 'r')), 0, asked[0].request_id, 8});
    on_session_event(*state, ev::RangeArrived{core::to_secret(core::Bytes(100, 'r')), 100, asked[0].request_id, 7});
    EXPECT_TRUE(replies->empty());
    on_session_event(*state, ev::RangeArrived{core::to_secret(core::Bytes(100, 'r')), 100, asked[0].request_id, 8});
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(header(replies->back(), "Content-Range"), "bytes 100-199/1500000");
}

TEST_F(Media, AtMostEightRangesWaitAtThePhone) {
    // Eight different starts, none of them answered, fill every place. The ninth request is turned
    // away at once with 503 and never reaches the session, which still counts eight.
    for (int i = 0; i < 8; ++i) get("/8", "bytes=" + std::to_string(i * 10) + "-");
    EXPECT_TRUE(replies->empty());
    get("/8");
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->back().status, 503);
    EXPECT_EQ(session.ranges().size(), 8u);
}

TEST_F(Media, ARefusedRangeGets502AndAnEndedSessionAnswersTheRest503) {
    get("/8");
    get("/8", "bytes=10-");
    auto asked = session.ranges();
    ASSERT_EQ(asked.size(), 2u);
    // The failure names one request id, so only that request is answered; the other goes on
    // waiting until the link is lost.
    on_session_event(*state, ev::RequestFailed{asked[0].request_id, 7});
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->back().status, 502);
    EXPECT_EQ(state->errors.lines().back(), "item request failed (code 7)");
    on_session_event(*state, ev::LinkLost{core::CoreError::io()});
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ(replies->back().status, 503);
    EXPECT_TRUE(state->visit.briefcase.range_requests.empty());
    // Without a session, a range that is not here cannot be asked for.
    get("/8");
    // `back()` is now the third answer: the request is refused straight away instead of waiting
    // for a session that may not come.
    EXPECT_EQ(replies->back().status, 503);
}

TEST_F(Media, ANewSessionsReplyWithAReusedIdFindsNoStaleRequest) {
    // The first session's request id 1 waits when the link drops; the new session's ids start at 1.
    get("/8", "bytes=500-");
    auto old = session.ranges();
    ASSERT_EQ(old.size(), 1u);
    on_session_event(*state, ev::LinkLost{core::CoreError::io()});
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->back().status, 503);
    session.install(*state);
    // Installing a session does not stand in for the whole connection, so the link, lost above, is
    // set to live by hand.
    state->visit.link_state = LinkState::Live;
    get("/8", "bytes=0-99");
    auto fresh = session.ranges();
    ASSERT_EQ(fresh.size(), 1u);
    // This makes sure the ids really do collide. Had the old request for offset 500 been left in
    // the list, the new reply could have been matched against it.
    EXPECT_EQ(fresh[0].request_id, old[0].request_id);
    on_session_event(*state, ev::RangeArrived{core::to_secret(core::Bytes(100, 'n')), 0, fresh[0].request_id, 8});
    ASSERT_EQ(replies->size(), 2u);
    // The second answer belongs to the new request; the old one had its 503 when the link dropped
    // and gets nothing more.
    EXPECT_EQ(header(replies->back(), "Content-Range"), "bytes 0-99/1500000");
}

TEST_F(Media, ASessionReplacedByANewAttemptLeavesNoRequestWaiting) {
    get("/8", "bytes=0-9");
    get("/8", "bytes=10-19");
    ASSERT_TRUE(replies->empty());
    // A second session takes over with no `LinkLost` in between, so putting it in place must
    // itself answer whatever waited on the first.
    FakeSession replacement;
    // The event carries the current link generation, and its session is made on the same outbox
    // that the visit already uses.
    event::SessionReady ready{state->phone.link_generation,
                              std::make_shared<core::BrowserSession>(replacement.make(state->visit.outbox)),
                              {}};
    on_session_ready(*state, ready);
    ASSERT_EQ(replies->size(), 2u);
    EXPECT_EQ((*replies)[0].status, 503);
    EXPECT_EQ((*replies)[1].status, 503);
    EXPECT_TRUE(state->visit.briefcase.range_requests.empty());
}

TEST_F(Media, TheResetAnswersEveryWaitingRequestAndDrawsANewToken) {
    get("/8");
    // Copied before the reset, which replaces it. Addresses from the ended visit then no longer
    // match and get 404, as in `RefusedRequests`.
    auto token = state->visit.media_token;
    reset_after_session(*state);
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->back().status, 503);
    EXPECT_NE(state->visit.media_token, token);
}

/// One GET over a fresh connection; the whole answer as the server wrote it.
std::string http_get(std::uint16_t port, const std::string& head) {
    // `head` must hold the complete request up to its blank line, as it is sent just as given. The
    // call blocks until the server has closed the connection.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[65536];
    // Reads until the other side closes, which works because the server ends each answer with
    // `Connection: close`; the length header is not looked at.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return out;
}

TEST_F(Media, TheLoopbackEndpointCarriesRequestsToTheShellAndItsAnswersBack) {
    auto port = state->views.media_server->port();
    std::string answer;
    // The request needs a thread of its own: `http_get` blocks until it is answered, and the
    // answer is given only when the test's thread handles the event below.
    std::thread client([&] {
        // The header name is in lower case here, unlike the `Range` that `get` uses, so this also
        // checks that its case does not matter on the way from the socket to the handler.
        answer = http_get(port, "GET /" + state->visit.media_token +
                                    "/7 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "range: bytes=1499998-\r\n\r\n");
    });
    // The request arrives as an event of the loop, which the shell answers on its own thread.
    std::deque<UserEvent> events;
    // The queue is polled because the event comes from the server at a time the test cannot know;
    // the deadline keeps a request that never arrives from hanging the run.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         events.empty() && std::chrono::steady_clock::now() < deadline;) {
        events = queue->take_all();
        if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(events.size(), 1u);
    for (auto& event : events) on_user_event(*state, std::move(event), control);
    // The client thread writes `answer`, so it must have ended before the string is read.
    client.join();
    // The handler gives the status and the first six headers; the server adds the length and the
    // close. From 1499998 to the end are two bytes.
    EXPECT_EQ(answer,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: audio/wav\r\nAccept-Ranges: bytes\r\n"
              "Content-Range: bytes 1499998-1499999/1500000\r\nCache-Control: no-store\r\n"
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Range\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\n" +
                  held(1'499'998, 2));
}

TEST(MediaServer, ARequestDroppedUnansweredGets503AndOtherMethodsAreRefused) {
    // Whatever the handler does, the client gets an answer: for a path other than `/answer` the
    // responder is destroyed when the lambda returns, and that alone sends the 503.
    auto server = MediaServer::start([](MediaRequestData request, std::unique_ptr<MediaResponder> responder) {
        if (request.uri == "/answer") responder->respond(404, "Not Found", {{"Cache-Control", "no-store"}}, "");
        // Otherwise the responder goes unanswered.
    });
    ASSERT_TRUE(server.has_value());
    auto port = (*server)->port();
    EXPECT_EQ((*server)->origin(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(http_get(port, "GET /answer HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(http_get(port, "GET /dropped HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    // The path is one the handler would answer, so the refusal rests on the method alone.
    EXPECT_TRUE(http_get(port, "POST /answer HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
    EXPECT_TRUE(http_get(port, "nonsense\r\n\r\n").starts_with("HTTP/1.1 400 "));
    // A HEAD request gets the head alone.
    EXPECT_EQ(http_get(port, "HEAD /answer HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace orva::desktop::test
