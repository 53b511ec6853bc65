/*
 * Serves a Vault of generated demonstration items on a loopback port and translates the service's
 * event texts into shell events. `start_sim_phone` builds the fixtures, fills and saves the Vault,
 * hands it to the service and last starts a detached thread running `sim_event_pump`. The pump
 * keeps only a weak reference, so dropping the last strong one ends it at a later round. Each text
 * it pops goes through `sim_event_for`, which reads single fields with `json_field` and lists with
 * `json_list_items` instead of a full JSON parser.
 */
#include "phone/sim_phone.hpp"

#include "base/numbers.hpp"
#include "base/threads.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <thread>

#include <zlib.h>

#include "crypto/keys.hpp"
#include "link/link.hpp"
#include "wallet/records.hpp"
#include "base/text.hpp"
#include "wallet/vault.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

namespace {

constexpr std::string_view kReadme =
    "Demo Briefcase file. Everything in the simulated phone is fake and lives in memory only.";

// Writes the lowest `bytes` bytes, low byte first, as WAVE fields and deflate block lengths need:
// 16 in two bytes becomes 10 00 in hex.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// High byte first, the order of PNG numbers and of the checksum that ends a zlib stream.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

/// The Orva logo, padded with a comment to its fixed size of 8951 bytes.
std::string logo_svg() {
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n"
        "<rect width=\"256\" height=\"256\" rx=\"48\" fill=\"#1d3557\"/>\n"
        "<circle cx=\"128\" cy=\"128\" r=\"72\" fill=\"none\" stroke=\"#f1faee\" stroke-width=\"24\"/>\n"
        "<circle cx=\"128\" cy=\"128\" r=\"20\" fill=\"#e63946\"/>\n";
    const std::string tail = "-->\n</svg>\n";
    // The loop counts the closing tail in, so head, padding and tail together come to exactly the
    // fixed size.
    svg += "<!--";
    while (svg.size() + tail.size() < 8951) svg += ' ';
    return svg + tail;
}

std::vector<core::BookmarkEntry> demonstration_bookmarks() {
    std::vector<core::BookmarkEntry> list;
    list.push_back({core::SecretString("Wikipedia"), core::SecretString("https://www.wikipedia.org/")});
    list.push_back({core::SecretString("DuckDuckGo"), core::SecretString("https://duckduckgo.com/")});
    list.push_back({core::SecretString("Debian"), core::SecretString("https://www.debian.org/")});
    return list;
}

/// An unsigned 32-bit decimal number with an optional leading "+", without overflow.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    auto value = core::read_decimal(text, UINT32_MAX, {.plus_sign = true});
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<std::string> json_field(std::string_view text, std::string_view name) {
    // Both quotes and the colon are part of the search, so asking for "id" does not stop at a
    // longer name such as "fpid". In {"type":"stepup","id":7} the type reads as stepup and the id
    // as 7.
    std::string key = "\"" + std::string(name) + "\":";
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(at + key.size());
    // A quoted value may hold commas and braces, so it ends only at the next quote; without one
    // there is no value.
    if (!rest.empty() && rest.front() == '"') {
        auto end = rest.find('"', 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(rest.substr(1, end - 1));
    }
    // Numbers and true or false carry no quotes and end at the next separator. A value that runs
    // to the end of the text without one counts as missing.
    auto end = rest.find_first_of(",}");
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end));
}

// Takes what lies between the first "[" and the last "]" and splits it at commas: ["ab", "cd"]
// gives ab and cd. A text without such a pair gives an empty list.
std::vector<std::string> json_list_items(std::string_view text) {
    std::vector<std::string> items;
    auto open = text.find('[');
    if (open == std::string_view::npos) return items;
    auto close = text.rfind(']');
    if (close == std::string_view::npos || close < open) return items;
    auto inner = text.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    // The equal case is reached after a trailing comma; it yields one empty piece, which is
    // dropped, and the loop ends.
    while (start <= inner.size()) {
        auto comma = inner.find(',', start);
        auto piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
        while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
        if (!piece.empty()) items.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

void png_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length, so those two are joined first.
    std::vector<std::uint8_t> body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size()))));
}

std::vector<std::uint8_t> make_fixture_png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> raw;
    // Each row takes one filter byte and three bytes per pixel: 640 by 480 needs 480 * 1921 =
    // 922080 bytes.
    raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
    for (std::uint32_t y = 0; y < height; ++y) {
        // Filter type 0: the row's bytes are stored as they are.
        raw.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x) {
            // Red grows with the column and green with the row. Division by the full width keeps
            // the value below 255: column 63 of 64 gives 251.
            raw.push_back(static_cast<std::uint8_t>(x * 255 / width));
            raw.push_back(static_cast<std::uint8_t>(y * 255 / height));
            raw.push_back(120);
        }
    }
    std::vector<std::uint8_t> zlib_stream{0x78, 0x01};
    std::size_t at = 0;
    // A stored block's length field has 16 bits, so the data is cut into blocks of at most 65535
    // bytes: 922080 bytes make 14 full blocks and one of 4590. The loop runs at least once because
    // a deflate stream needs a final block even for no data.
    do {
        std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
        bool last = at + length == raw.size();
        // The lowest bit marks the final block; the zero bits above it mean a stored block and
        // fill up the byte.
        zlib_stream.push_back(last ? 1 : 0);
        put_le(zlib_stream, static_cast<std::uint32_t>(length), 2);
        // The format repeats the length with its bits inverted, and decoders reject the block when
        // the two do not match.
        put_le(zlib_stream, static_cast<std::uint32_t>(~length & 0xFFFF), 2);
        zlib_stream.insert(zlib_stream.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                           raw.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    } while (at < raw.size());
    // The zlib trailer is the Adler-32 of the uncompressed bytes, not of the blocks written above.
    put_be32(zlib_stream, static_cast<std::uint32_t>(adler32(1L, raw.data(), static_cast<uInt>(raw.size()))));

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    put_be32(header, width);
    put_be32(header, height);
    // Eight bits per channel, RGB colour, the standard compression and filter methods, no
    // interlacing.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    png_chunk(png, "IHDR", header);
    png_chunk(png, "IDAT", zlib_stream);
    png_chunk(png, "IEND", {});
    return png;
}

std::string long_notes_text() {
    constexpr std::size_t kSize = 3145728;
    std::string text;
    // The last line runs past the size before it is cut, hence the spare room.
    text.reserve(kSize + 80);
    char number[32];
    for (std::uint64_t line = 1; text.size() < kSize; ++line) {
        std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(line));
        text += number;
        text += " Demo notes, read from the simulated phone in pieces when opened.\n";
    }
    // Each line has 72 bytes, so 43690 lines fill 3145680 and the next one is cut after 48.
    text.resize(kSize);
    return text;
}

std::vector<std::uint8_t> tone_wav() {
    // 1323000 samples at 22050 per second last 60 seconds; at two bytes each they make 2646000
    // bytes of data.
    constexpr std::uint32_t kRate = 22050, kSamples = 1323000, kData = kSamples * 2;
    std::vector<std::uint8_t> out;
    out.reserve(44 + kData);
    auto tag = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    tag("RIFF");
    // The RIFF size leaves out its own tag and length: the 44 header bytes less 8 give 36, plus
    // the data.
    put_le(out, 36 + kData, 4);
    tag("WAVE");
    tag("fmt ");
    put_le(out, 16, 4);
    // PCM with one channel; the rate, the bytes per second, the bytes per sample and the bits per
    // sample follow, and all must agree with the 16-bit samples written below.
    put_le(out, 1, 2);
    put_le(out, 1, 2);
    put_le(out, kRate, 4);
    put_le(out, kRate * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    tag("data");
    put_le(out, kData, 4);
    for (std::uint32_t n = 0; n < kSamples; ++n) {
        // A fifth of full scale peaks near 6553, so the clamp changes nothing at this gain; it
        // keeps the cast in range if the gain is raised.
        double value = std::sin(((static_cast<double>(n) / 22050.0) * 440.0) * 6.283185307179586) * 0.2 * 32767.0;
        value = std::clamp(value, -32768.0, 32767.0);
        auto sample = static_cast<std::int16_t>(value);
        put_le(out, static_cast<std::uint16_t>(sample), 2);
    }
    return out;
}

namespace {

/// Why the simulated phone ended the session: its own words for an end on the phone, or its error.
ShownValue sim_end_reason(std::string_view reason) {
    // Compared with the English entry, so that entry and the service's words must stay identical
    // for the end to show as a text of its own.
    if (reason == ui_text_entry(UiText::sim_disconnected_here).english) return ShownText(UiText::sim_disconnected_here);
    return failure_value(reason);
}

}  // namespace

std::optional<UserEvent> sim_event_for(std::string_view text) {
    auto type = json_field(text, "type");
    if (!type) return std::nullopt;
    // A missing field becomes an empty text. Only a missing type or an unreadable id drops the
    // whole event.
    auto field = [&](std::string_view name) { return json_field(text, name).value_or(""); };
    if (*type == "ended") {
        // Any other value, or no "ok" at all, is shown as an end with a reason.
        if (json_field(text, "ok") == "true")
            return event::SimNotice{{UiText::sim_ended_saved, {field("applied"), field("crumbs")}}};
        return event::SimNotice{{UiText::sim_ended, {sim_end_reason(field("reason"))}}};
    }
    if (*type == "stepup") {
        auto id = read_u32(field("id"));
        if (!id) return std::nullopt;
        return event::SimStepUp{*id, field("site")};
    }
    if (*type == "approve") {
        auto id = read_u32(field("id"));
        if (!id) return std::nullopt;
        return event::SimAsk{*id, field("code"), json_field(text, "trusted") == "true", field("fp")};
    }
    if (*type == "withdrawn") {
        auto id = read_u32(field("id"));
        if (!id) return std::nullopt;
        return event::SimWithdrawn{*id};
    }
    if (*type == "trusted") return event::SimTrusted{json_list_items(text)};
    // The whole text is passed on unread, for the receiver to take apart.
    if (*type == "passkey") return event::SimPasskey{std::string(text)};
    if (*type == "problem") return event::SimProblem{field("text")};
    return std::nullopt;
}

void sim_event_pump(UserEventSender events, std::weak_ptr<core::CarryOnServiceState> service) {
    for (;;) {
        std::optional<std::string> text;
        {
            // The strong reference lives only in this block. Held across the sleep, it would keep
            // the service running after its last owner let go.
            auto held = service.lock();
            if (!held) return;
            text = core::pop_phone_event(*held);
        }
        if (!text) {
            // Sleeps only when the queue is empty, so a burst of events goes out without pauses.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto shell_event = sim_event_for(*text);
        if (!shell_event) continue;
        // A refused post means nobody receives these events any more, so the thread ends.
        if (!events.post(std::move(*shell_event))) return;
    }
}

core::Result<SimPhone> start_sim_phone(UserEventSender events) {
    core::WalletKey key = core::random_key32();
    core::Vault vault = core::vault_new_in_memory();
    auto bookmarks = ORVA_TRY(core::encode_bookmarks(demonstration_bookmarks()));
    auto svg = logo_svg();
    auto tone = tone_wav();
    auto notes = long_notes_text();
    auto thumb = make_fixture_png(64, 48);
    auto photo = make_fixture_png(640, 480);
    // A view without ownership; the fixtures it points into are locals that outlive the calls
    // below.
    auto bytes = [](const auto& data) {
        return core::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    };
    ORVA_TRY(core::vault_put(vault, key, 1, 1, "wallet/bookmarks", bytes(bookmarks)));
    ORVA_TRY(core::vault_put(vault, key, 2, 4, "briefcase/orva-logo.svg", bytes(svg)));
    ORVA_TRY(core::vault_put(vault, key, 3, 4, "briefcase/readme.txt", bytes(kReadme)));
    ORVA_TRY(core::vault_put(vault, key, 4, 5, "briefcase/tone.wav", bytes(tone)));
    ORVA_TRY(core::vault_put(vault, key, 5, 5, "briefcase/long-notes.txt", bytes(notes)));
    // The thumbnail shares its file name and its 4:3 shape with the full picture stored next.
    ORVA_TRY(core::vault_put(vault, key, 6, 4, "briefcase-thumb/fixture-photo.png", bytes(thumb)));
    ORVA_TRY(core::vault_put(vault, key, 7, 5, "briefcase/fixture-photo.png", bytes(photo)));
    ORVA_TRY(core::vault_save(vault, key));

    core::ListenOption listen;
    // Port 0 asks the system for a free port; the real one is read back from the service below.
    listen.address = std::pair{core::IpAddress::v4(127, 0, 0, 1), std::uint16_t{0}};
    listen.loopback_only = true;
    auto identity = ORVA_TRY(core::new_link_identity());
    // The Vault is moved away here, so every item must be put and saved before this line.
    auto service = ORVA_TRY(core::start_carry_on_service(std::move(vault), key, std::move(identity), listen));

    SimPhone phone;
    phone.port = core::service_port(*service);
    phone.address = "127.0.0.1:" + std::to_string(phone.port);
    // The caller's copy is the strong reference that keeps the service alive; the pump gets a weak
    // one.
    phone.service = service;
    // Without its event pump the simulated phone could never show a question: it does not start.
    ORVA_TRY(core::start_detached([events = std::move(events),
                                   weak = std::weak_ptr<core::CarryOnServiceState>(service)]() mutable {
        sim_event_pump(std::move(events), std::move(weak));
    }));
    return phone;
}

}  // namespace orva::desktop
