/*
 * Tests the DNS message code: which names are accepted, the exact bytes of a query, and how
 * answers and compressed names are read. Queries are checked against dnspython, run as a separate
 * Python process, so that the encoder is not judged by its own decoder. Well-formed answers come
 * from the same tool, while malformed ones are built by hand or given as hex, since they need
 * wrong counts, lengths and pointers. Both kinds then go through the parser, and the tests compare
 * the addresses, the cache time or the exact error.
 */
#include "privacy/dns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hex.hpp"
#include "support/process.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

std::string dns_tool() { return (orva::test::source_dir() / "tests/support/dns_tool.py").string(); }

// The query goes to the tool as hex and comes back as JSON fields. The exit code check does not
// stop the test; if the tool printed no valid JSON, the parse throws and fails it.
nlohmann::json describe_with_dnspython(const Bytes& query) {
    auto result = orva::test::run_process({"/usr/bin/python3", dns_tool(), "parse-query"}, hex_lower(query));
    EXPECT_EQ(result.exit_code, 0);
    return nlohmann::json::parse(result.out);
}

// The spec holds either a whole query to answer, or a name and type, along with the records or the
// response code wanted; the tool replies with the message in hex.
Bytes answer_from_dnspython(const nlohmann::json& spec) {
    auto result = orva::test::run_process({"/usr/bin/python3", dns_tool(), "answer"}, spec.dump());
    EXPECT_EQ(result.exit_code, 0);
    return from_hex(result.out);
}

// A hand-made answer: header, the question for `name`/`type`, then the given records.
Bytes answer_by_hand(std::string_view name, std::uint16_t type, std::uint16_t flags, std::uint16_t ancount,
                     const Bytes& records) {
    // The header is six 16-bit fields: ID 0, the flags, one question, the answer count, and zero
    // for the other two sections. The count is taken as given, so a test can make it disagree with
    // the records.
    Bytes out;
    put_u16(out, 0);
    put_u16(out, flags);
    put_u16(out, 1);
    put_u16(out, ancount);
    put_u16(out, 0);
    put_u16(out, 0);
    std::size_t start = 0;
    std::string host(name);
    // Writes each label behind its length: "h.example" becomes 1 'h' 7 "example", and the zero
    // byte after the loop makes it 11 bytes. A trailing dot ends the loop and adds no empty label.
    while (start < host.size()) {
        std::size_t dot = host.find('.', start);
        if (dot == std::string::npos) dot = host.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), host.begin() + static_cast<long>(start), host.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    put_u16(out, type);
    put_u16(out, 1);
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

// A record whose name is a pointer to the question name at offset 12.
Bytes record(std::uint16_t type, std::uint32_t ttl, const Bytes& data, std::uint16_t klass = 1) {
    // The top two bits of 0xc0 mark a pointer and the rest is the offset, 0x0c = 12, just past the
    // header. The data length is taken from `data`, so a record can have the wrong size for its
    // type and still be consistent.
    Bytes out{0xc0, 0x0c};
    put_u16(out, type);
    put_u16(out, klass);
    put_u32(out, ttl);
    put_u16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

TEST(DnsName, AcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The long names sit on both sides of the limit: 63 + 63 + 63 + 62 characters and three dots
    // are 254 and refused, with 61 at the end they are 253 and accepted. A label of 64 is one over
    // its own limit. Address literals are refused, while underscores, outer hyphens and one
    // trailing dot pass.
    std::vector<Case> cases = {
        {"", false},
        {".", false},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
         false},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
         true},
        {std::string(64, 'a') + ".com", false},
        {"a..b", false},
        {"192.168.1.1", false},
        {"::1", false},
        {"a b.com", false},
        {"_dmarc.example.com", true},
        {"example.com.", true},
        {"localhost", true},
        {"-a-.com", true},
        {"ex\xc3\xa9.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_dns_name(c.text), c.accepted) << c.text;
}

TEST(DnsQuery, ReadsBackWithDnspython) {
    // Mixed case and a trailing dot go in; the name must come back in lower case.
    auto query = build_dns_query("Www.Example.COM.", kDnsTypeAaaa).value();
    auto description = describe_with_dnspython(query);
    EXPECT_EQ(description["id"], 0);
    // 0x0100 is the recursion desired bit alone.
    EXPECT_EQ(description["flags"], 0x0100);
    EXPECT_EQ(description["questions"], 1);
    EXPECT_EQ(description["name"], "www.example.com.");
    EXPECT_EQ(description["type"], 28);
    EXPECT_EQ(description["class"], 1);
    EXPECT_EQ(description["edns"], 0);
    EXPECT_EQ(description["payload"], 1232);
    EXPECT_EQ(description["ednsflags"], 0);
    EXPECT_EQ(description["padding"].size(), 1u);
    // The 15-character name needs 48 bytes with the empty padding option, so 80 bytes of padding
    // fill the block of 128.
    EXPECT_EQ(description["length"], 128);
}

TEST(DnsQuery, PadsToBlocksOf128) {
    struct Case {
        std::size_t name_length;
        std::size_t total;
        std::size_t padding;
    };
    // Without padding a query takes 33 bytes more than its name: header 12, name framing 2, type
    // and class 4, OPT record 11, option header 4. So 11 gives 44 + 84 = 128, 95 fills the block
    // exactly with an empty option, 96 gives 129 and spills into a second block with 127, and 200
    // gives 233 + 23 = 256.
    for (auto c : std::vector<Case>{{11, 128, 84}, {95, 128, 0}, {96, 256, 127}, {200, 256, 23}}) {
        // A name of the wanted length made of labels of 50 characters.
        std::string name(c.name_length, 'x');
        // Dots fall at 50, 101, 152 and so on, and the bound keeps one from being the last
        // character, where it would count as a trailing dot.
        for (std::size_t at = 50; at + 1 < name.size(); at += 51) name[at] = '.';
        ASSERT_EQ(name.size(), c.name_length);
        auto query = build_dns_query(name, kDnsTypeA).value();
        EXPECT_EQ(query.size(), c.total) << c.name_length;
        // The option's length field is the two bytes right before the padding, which ends the
        // message.
        EXPECT_EQ(get_u16(query.data() + query.size() - c.padding - 2), c.padding) << c.name_length;
        auto description = describe_with_dnspython(query);
        EXPECT_EQ(description["length"], c.total);
    }
}

TEST(DnsQuery, GoldenBytesAndCaseFolding) {
    auto query = build_dns_query("a.b", kDnsTypeA).value();
    // In the last row 0x0060 = 96 is the length of the OPT data: 4 bytes of option header and 0x5c
    // = 92 bytes of padding.
    Bytes expected = from_hex(
        "0000 0100 0001 0000 0000 0001"
        "0161 0162 00 0001 0001"
        "00 0029 04d0 00000000"
        "0060 000c 005c");  // 36 bytes before the 92 bytes of padding
    expected.resize(128, 0);
    EXPECT_EQ(query, expected);
    EXPECT_EQ(build_dns_query("A.B.", kDnsTypeA).value(), query);
}

TEST(DnsQuery, RefusesOtherNamesAndTypes) {
    EXPECT_EQ(build_dns_query("10.0.0.1", kDnsTypeA).error(), CoreError::rejected("not a host name Orva looks up"));
    // Type 16 is TXT; a type that is not looked up gets the same refusal as a bad name.
    EXPECT_EQ(build_dns_query("example.com", 16).error(), CoreError::rejected("not a host name Orva looks up"));
}

TEST(DnsAnswer, ParsesDnspythonAnswersWithCompression) {
    auto query = build_dns_query("Example.com", kDnsTypeA).value();
    auto wire = answer_from_dnspython({{"query", hex_lower(query)},
                                       {"records",
                                        {{"example.com.", "CNAME", 300, "edge.example.com."},
                                         {"edge.example.com.", "A", 900, "198.18.0.1"},
                                         {"edge.example.com.", "A", 7200, "198.18.0.2"}}}});
    // dnspython compresses the later names into pointers.
    ASSERT_NE(std::find(wire.begin() + 12, wire.end(), std::uint8_t{0xc0}), wire.end());
    auto answer = parse_dns_answer(wire, "example.com.", kDnsTypeA).value();
    ASSERT_EQ(answer.addresses.size(), 2u);
    EXPECT_EQ(ip_address_text(answer.addresses[0]), "198.18.0.1");
    EXPECT_EQ(ip_address_text(answer.addresses[1]), "198.18.0.2");
    // The lowest TTL among the address records counts, 900 here; the 300 of the CNAME does not.
    EXPECT_EQ(answer.cache_time, 900u);
}

TEST(DnsAnswer, CacheTimes) {
    struct Case {
        std::vector<std::uint32_t> ttls;
        std::uint32_t cache_time;
    };
    for (const auto& c :
         std::vector<Case>{{{30, 500}, 60}, {{7200, 900}, 900}, {{86400}, 3600}, {{61}, 61}, {{60}, 60}}) {
        nlohmann::json records = nlohmann::json::array();
        int n = 1;
        for (auto ttl : c.ttls) records.push_back({"t.example.", "A", ttl, "198.18.0." + std::to_string(n++)});
        auto wire = answer_from_dnspython({{"name", "t.example."}, {"type", "A"}, {"records", records}});
        auto answer = parse_dns_answer(wire, "t.example", kDnsTypeA).value();
        EXPECT_EQ(answer.addresses.size(), c.ttls.size());
        EXPECT_EQ(answer.cache_time, c.cache_time) << c.ttls[0];
    }
}

TEST(DnsAnswer, RcodesAndEmptyAnswers) {
    auto nx = answer_from_dnspython({{"name", "gone.example."}, {"type", "A"}, {"rcode", "NXDOMAIN"}});
    auto answer = parse_dns_answer(nx, "gone.example", kDnsTypeA).value();
    // A name that does not exist is a successful parse with no addresses, cached for the shortest
    // time, whereas SERVFAIL below is an error.
    EXPECT_TRUE(answer.addresses.empty());
    EXPECT_EQ(answer.cache_time, 60u);

    auto servfail = answer_from_dnspython({{"name", "bad.example."}, {"type", "A"}, {"rcode", "SERVFAIL"}});
    EXPECT_EQ(parse_dns_answer(servfail, "bad.example", kDnsTypeA).error(),
              CoreError::rejected("the resolver could not answer"));

    auto cname_only = answer_from_dnspython({{"name", "c.example."},
                                             {"type", "A"},
                                             {"records", {{"c.example.", "CNAME", 30, "d.example."}}}});
    answer = parse_dns_answer(cname_only, "c.example", kDnsTypeA).value();
    EXPECT_TRUE(answer.addresses.empty());
    // No address record lowers the time, so it stays at the upper limit of 3600; the CNAME's TTL
    // of 30 plays no part.
    EXPECT_EQ(answer.cache_time, 3600u);
}

TEST(DnsAnswer, KeepsOnlyTheTypeAsked) {
    auto wire = answer_from_dnspython({{"name", "m.example."},
                                       {"type", "AAAA"},
                                       {"records",
                                        {{"m.example.", "A", 100, "198.18.0.1"},
                                         {"m.example.", "AAAA", 300, "2001:db9::1"},
                                         {"m.example.", "A", 10, "198.18.0.2"}}}});
    auto answer = parse_dns_answer(wire, "m.example", kDnsTypeAaaa).value();
    ASSERT_EQ(answer.addresses.size(), 1u);
    EXPECT_EQ(ip_address_text(answer.addresses[0]), "2001:db9::1");
    // If the A records counted, their TTL of 10 would have brought this down to 60.
    EXPECT_EQ(answer.cache_time, 300u);
}

TEST(DnsAnswer, HeaderChecks) {
    // 0x8180 is a plain successful response: the response bit, recursion desired and recursion
    // available.
    Bytes good = answer_by_hand("h.example", kDnsTypeA, 0x8180, 1, record(kDnsTypeA, 300, {198, 18, 0, 1}));
    ASSERT_TRUE(parse_dns_answer(good, "h.example", kDnsTypeA));
    // Overwrites one 16-bit header field in a copy, high byte first. Offset 0 is the ID, 2 the
    // flags and 4 the question count, so each case below differs from the good message in one
    // field.
    auto with = [&](std::size_t at, std::uint16_t value) {
        Bytes changed = good;
        changed[at] = static_cast<std::uint8_t>(value >> 8);
        changed[at + 1] = static_cast<std::uint8_t>(value);
        return changed;
    };
    EXPECT_EQ(parse_dns_answer(with(0, 1), "h.example", kDnsTypeA).error(), CoreError::format());       // ID 1
    EXPECT_EQ(parse_dns_answer(with(2, 0x0180), "h.example", kDnsTypeA).error(), CoreError::format());  // QR clear
    EXPECT_EQ(parse_dns_answer(with(2, 0x8380), "h.example", kDnsTypeA).error(), CoreError::format());  // TC set
    EXPECT_EQ(parse_dns_answer(with(2, 0x8980), "h.example", kDnsTypeA).error(), CoreError::format());  // opcode 1
    EXPECT_EQ(parse_dns_answer(with(4, 2), "h.example", kDnsTypeA).error(), CoreError::format());       // 2 questions
    // Flags the parser does not look at (AA, RA, AD, CD).
    EXPECT_TRUE(parse_dns_answer(with(2, 0x85b0), "h.example", kDnsTypeA));

    auto other = CoreError::rejected("the answer is for another question");
    EXPECT_EQ(parse_dns_answer(good, "i.example", kDnsTypeA).error(), other);
    EXPECT_EQ(parse_dns_answer(good, "h.example", kDnsTypeAaaa).error(), other);
    Bytes chaos = good;
    // The header is 12 bytes, the name 11 and the type 2, and the final 1 picks the low byte of
    // the class.
    chaos[12 + 11 + 2 + 1] = 3;  // QCLASS CH
    EXPECT_EQ(parse_dns_answer(chaos, "h.example", kDnsTypeA).error(), other);
    // The question is compared without regard to case or a trailing dot.
    EXPECT_TRUE(parse_dns_answer(good, "H.Example.", kDnsTypeA));

    // One byte short of a header.
    EXPECT_EQ(parse_dns_answer(Bytes(11, 0), "h.example", kDnsTypeA).error(), CoreError::format());
    Bytes huge = good;
    // 16384 bytes is the largest message accepted. The zeros added here lie after the one
    // announced record, and the case below shows that they do no harm by themselves.
    huge.resize(16385, 0);
    EXPECT_EQ(parse_dns_answer(huge, "h.example", kDnsTypeA).error(), CoreError::format());
    Bytes largest = good;
    largest.resize(16384, 0);
    EXPECT_TRUE(parse_dns_answer(largest, "h.example", kDnsTypeA));
}

TEST(DnsAnswer, RecordDataChecks) {
    // An IPv4 address must be exactly 4 bytes; the record is otherwise consistent, so its size is
    // what gets refused.
    auto bad_a = answer_by_hand("h.example", kDnsTypeA, 0x8180, 1, record(kDnsTypeA, 300, {1, 2, 3, 4, 5}));
    EXPECT_EQ(parse_dns_answer(bad_a, "h.example", kDnsTypeA).error(), CoreError::format());
    Bytes cut = answer_by_hand("h.example", kDnsTypeA, 0x8180, 1, record(kDnsTypeA, 300, {198, 18, 0, 1}));
    // The record still announces 4 bytes of data, but 3 are left.
    cut.pop_back();
    EXPECT_EQ(parse_dns_answer(cut, "h.example", kDnsTypeA).error(), CoreError::format());
    // A record of class CH and an OPT record are skipped, whatever their data.
    Bytes records = record(kDnsTypeA, 5, {9, 9}, 3);
    auto wanted = record(kDnsTypeA, 300, {198, 18, 0, 7});
    records.insert(records.end(), wanted.begin(), wanted.end());
    auto answer = parse_dns_answer(answer_by_hand("h.example", kDnsTypeA, 0x8180, 2, records), "h.example", kDnsTypeA);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->addresses.size(), 1u);
    EXPECT_EQ(answer->cache_time, 300u);
    // ANCOUNT larger than the records present.
    EXPECT_EQ(
        parse_dns_answer(answer_by_hand("h.example", kDnsTypeA, 0x8180, 2, wanted), "h.example", kDnsTypeA).error(),
        CoreError::format());
}

TEST(DnsName, PointerRules) {
    // At 12: "a" then a pointer to itself.
    Bytes self = from_hex("000081800001000000000000 0161 c00e");
    EXPECT_EQ(read_dns_name(self, 12).error(), CoreError::format());
    // The pointer at 12 leads to 14, a valid name that lies ahead; pointers may only go backwards.
    Bytes forward = from_hex("000081800001000000000000 c00e 0161 00");
    EXPECT_EQ(read_dns_name(forward, 12).error(), CoreError::format());
    // The length byte 0x41 has the top bits 01, which is neither a label (00) nor a pointer (11).
    Bytes reserved = from_hex("000081800001000000000000 4161 00");
    EXPECT_EQ(read_dns_name(reserved, 12).error(), CoreError::format());
    // A label of 5 bytes is announced and 2 follow.
    Bytes past_end = from_hex("000081800001000000000000 0561 62");
    EXPECT_EQ(read_dns_name(past_end, 12).error(), CoreError::format());

    // "X" at 0, then pointers each to the one before: the i-th pointer at 2 + 2i.
    auto chain = [](std::size_t pointers) {
        Bytes message{0x01, 'X', 0x00};
        for (std::size_t i = 0; i < pointers; ++i) {
            // The first pointer goes to the label at 0 and each later one to the two bytes just
            // before it, so reading from the last pointer walks the whole chain.
            std::size_t target = i == 0 ? 0 : message.size() - 2;
            message.push_back(static_cast<std::uint8_t>(0xc0 | (target >> 8)));
            message.push_back(static_cast<std::uint8_t>(target));
        }
        return message;
    };
    auto ok = chain(127);  // 127 pointers and one label: 128 steps
    auto read = read_dns_name(ok, ok.size() - 2).value();
    EXPECT_EQ(read.first, "x");
    // The position returned is the one after the pointer where reading began, not the end of the
    // label it led to.
    EXPECT_EQ(read.second, ok.size());
    // Every pointer goes backwards, so what refuses this one is the step count: 128 pointers and
    // one label are 129 steps.
    auto too_long = chain(128);
    EXPECT_EQ(read_dns_name(too_long, too_long.size() - 2).error(), CoreError::format());

    // Bytes above 127 read as Latin-1 characters; the position follows the first pointer.
    Bytes latin = from_hex("03 41e962 00 0178 c000 ff");
    // Reads "x" at 5, then the pointer at 7 leads to the three-byte label at 0. The byte 0xe9
    // becomes the two UTF-8 bytes c3 a9, and 'A' is lower-cased.
    auto name = read_dns_name(latin, 5).value();
    // The literal is split because "\xa9b" would be read as one longer hex escape.
    EXPECT_EQ(name.first,
              "x.a\xc3\xa9"
              "b");
    // The pointer takes bytes 7 and 8, so the next field would start at 9.
    EXPECT_EQ(name.second, 9u);
}

TEST(DnsName, TextLimit) {
    // 127 labels of one byte "a" = 253 characters; one more is too long.
    auto labels = [](std::size_t count, std::uint8_t byte) {
        Bytes message;
        for (std::size_t i = 0; i < count; ++i) {
            message.push_back(1);
            message.push_back(byte);
        }
        message.push_back(0);
        return message;
    };
    // 127 letters and 126 dots make 253; 128 labels would make 255.
    EXPECT_EQ(read_dns_name(labels(127, 'a'), 0).value().first.size(), 253u);
    EXPECT_EQ(read_dns_name(labels(128, 'a'), 0).error(), CoreError::format());
    // Non-ASCII bytes count twice in UTF-8: 85 of them with dots are 254 bytes.
    EXPECT_EQ(read_dns_name(labels(84, 0xe9), 0).value().first.size(), 84u * 3 - 1);
    // 85 characters of two bytes and 84 dots are 254, so the limit applies to the UTF-8 text and
    // not to the 171 bytes on the wire.
    EXPECT_EQ(read_dns_name(labels(85, 0xe9), 0).error(), CoreError::format());
}
