/*
 * Tests the DNS message codec used for mDNS, in both directions and mostly against hand-written
 * wire bytes. Small helpers assemble headers, labels and records, which go through parse_message,
 * while Message values go through encode_message and are compared or parsed back. Much of the work
 * is on hostile shapes: lengths that overrun, compression pointers that loop or chain, and counts
 * that promise more than is there. The remaining tests cover the escaped text form of names, TXT
 * properties and the comparison of records. Offsets in the byte lists count from the start of the
 * message, so the first name sits at 12, right after the header.
 */
#include "net/mdns/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tandemdesk::net::mdns::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Twelve bytes: id 0, the flags high byte first, then the four counts, with the last two left at
// 0. Each count is written into its low byte only, so qd and an must stay below 256. The default
// flags 0x8400 mark an authoritative response.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8400) {
    return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
            static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

// Takes ints so that byte lists can mix numbers, characters and computed values without casts;
// only the low 8 bits of each are kept.
void append(Bytes& b, std::initializer_list<int> more) {
    for (int v : more) b.push_back(static_cast<std::uint8_t>(v));
}

// Writes the length byte and the text but no closing root byte, so the caller ends the name with a
// 0 or a pointer. Lengths over 63 are not refused here.
void append_label(Bytes& b, std::string_view label) {
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
}

Message sample_message() {
    Message m;
    m.id = 0x1234;
    m.flags = k_flag_response | k_flag_authoritative;
    m.questions.push_back({"_tandemdesk._tcp.local.", type::PTR, k_class_in, true});
    m.answers.push_back({"_tandemdesk._tcp.local.", type::PTR, k_class_in, false, 4500,
                         PtrData{"0c6f2f9e-6f0e-4f7c-9d1a-3b2c1d0e9f8a._tandemdesk._tcp.local."}});
    m.answers.push_back({"0c6f2f9e-6f0e-4f7c-9d1a-3b2c1d0e9f8a._tandemdesk._tcp.local.", type::SRV, k_class_in, true,
                         4500, SrvData{1, 2, 41000, "0c6f2f9e6f0e4f7c9d1a3b2c1d0e9f8a.local."}});
    m.answers.push_back({"0c6f2f9e-6f0e-4f7c-9d1a-3b2c1d0e9f8a._tandemdesk._tcp.local.", type::TXT, k_class_in, true,
                         4500, TxtData{{"uuid=0c6f2f9e", "name=Desk", "os=linux", "ver=0.1.0"}}});
    m.additionals.push_back({"0c6f2f9e6f0e4f7c9d1a3b2c1d0e9f8a.local.", type::A, k_class_in, true, 120,
                             asio::ip::make_address_v4("10.213.7.1")});
    m.additionals.push_back({"0c6f2f9e6f0e4f7c9d1a3b2c1d0e9f8a.local.", type::AAAA, k_class_in, true, 120,
                             asio::ip::make_address_v6("2001:db8::5")});
    // Type 300 lies past 255, so it falls in the second window of the NSEC bitmap (300 = 256 + 44)
    // and the round trip covers more than one window.
    m.additionals.push_back({"0c6f2f9e6f0e4f7c9d1a3b2c1d0e9f8a.local.", type::NSEC, k_class_in, true, 120,
                             NsecData{"0c6f2f9e6f0e4f7c9d1a3b2c1d0e9f8a.local.", {type::A, type::AAAA, 300}}});
    // Type 99 has no structure of its own in the codec, so its data travels as raw bytes.
    m.additionals.push_back({"x.local.", 99, k_class_in, false, 7, RawData{{1, 2, 3}}});
    return m;
}

TEST(DnsMessage, RoundTripsEveryRecordKind) {
    const Message m = sample_message();
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = parse_message(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
    EXPECT_TRUE(back->is_response());
    // The unicast and cache-flush marks share the top bit of the class field on the wire; parsing
    // must split them off and leave the plain class behind.
    EXPECT_TRUE(back->questions[0].unicast_response);
    EXPECT_FALSE(back->answers[0].cache_flush);
    EXPECT_TRUE(back->answers[1].cache_flush);
}

TEST(DnsMessage, CompressesRepeatedSuffixesAsPointers) {
    Message m;
    m.questions.push_back({"_x._tcp.local.", type::PTR, k_class_in, false});
    m.answers.push_back({"_X._TCP.local.", type::PTR, k_class_in, false, 10, PtrData{"i._x._tcp.local."}});
    m.answers.push_back({"i._x._tcp.local.", type::SRV, k_class_in, true, 10, SrvData{0, 0, 80, "h.local."}});
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes);

    Bytes want = {0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0};
    append_label(want, "_x");  // offset 12
    append_label(want, "_tcp");  // offset 15
    append_label(want, "local");  // offset 20
    append(want, {0, 0, 12, 0, 1});
    // Another case is another spelling: only "local." is shared, so names keep their case.
    append_label(want, "_X");  // offset 31
    append_label(want, "_TCP");
    // 0xC0 sets the two top bits that mark a pointer, and the next byte is the offset, here 20 for
    // "local". The data length of 4 counts the compressed target: two bytes for "i" and two for
    // its pointer.
    append(want, {0xC0, 20, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4});
    append(want, {1, 'i', 0xC0, 12});  // PTR target at offset 51
    // The owner name is a single pointer to 51, inside the previous record's data, so names
    // written there can be reused too. The length 10 is 6 bytes of priority, weight and port, 2
    // for "h" and 2 for the pointer.
    append(want, {0xC0, 51, 0, 33, 0x80, 1, 0, 0, 0, 10, 0, 10});
    append(want, {0, 0, 0, 0, 0, 80});
    append(want, {1, 'h', 0xC0, 20});
    EXPECT_EQ(*bytes, want);
}

TEST(DnsMessage, LabelsWithDotsAndBackslashesAreEscaped) {
    Bytes b = header(0, 1);
    append_label(b, "My.Desk\\1");
    append_label(b, "local");
    // Root byte, type 16 (TXT), class 1, TTL 1, then a data length of 1 whose single zero byte is
    // an empty string.
    append(b, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 1, 0});
    auto m = parse_message(b);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->answers[0].name, "My\\.Desk\\\\1.local.");
    EXPECT_EQ(std::get<TxtData>(m->answers[0].data).strings, std::vector<std::string>{""});
    auto again = encode_message(*m);
    ASSERT_TRUE(again);
    // Getting the same bytes back shows that the escapes exist only in the text form: the dot
    // inside the label is not taken for a separator.
    EXPECT_EQ(*again, b);
}

TEST(DnsMessage, NameLengthBoundaries) {
    // 63+63+63+61 byte labels: exactly 255 bytes on the wire with the root.
    const std::string l63(63, 'a'), l61(61, 'b');
    Bytes ok = header(1, 0, 0);
    for (const auto* l : {&l63, &l63, &l63, &l61}) append_label(ok, *l);
    append(ok, {0, 0, 1, 0, 1});
    ASSERT_TRUE(parse_message(ok));

    Bytes too_long = header(1, 0, 0);
    // Four labels of 64 bytes with their length bytes, plus the root, make 257.
    for (const auto* l : {&l63, &l63, &l63, &l63}) append_label(too_long, *l);
    append(too_long, {0, 0, 1, 0, 1});
    EXPECT_FALSE(parse_message(too_long));

    // The same limit holds for names assembled through pointers.
    Bytes chained = header(0, 4, 0);
    std::size_t prev = 0;
    // Each record's name is one new label followed by a pointer to the previous name, so the
    // expanded lengths are 65, 129, 193 and 257 bytes. Only the fourth breaks the limit, though no
    // name takes more than 66 bytes where it stands.
    for (int i = 0; i < 4; ++i) {
        std::size_t at = chained.size();
        append_label(chained, l63);
        if (i == 0)
            chained.push_back(0);
        else
            append(chained, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF)});
        append(chained, {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 1});
        prev = at;
    }
    auto r = parse_message(chained);
    ASSERT_FALSE(r);
    // Looks for the limit in the error text, so that a refusal for some other reason does not
    // pass.
    EXPECT_NE(r.error().find("255"), std::string::npos) << r.error();
}

struct BadCase {
    const char* what;
    Bytes bytes;
};

// Takes the prefix by value, so q1 and a1 can be reused for many cases without being changed.
Bytes with(Bytes b, std::initializer_list<int> more) {
    append(b, more);
    return b;
}

TEST(DnsMessage, RejectsMalformedInputWithoutReadingPastIt) {
    const Bytes q1 = header(1, 0, 0);
    const Bytes a1 = header(0, 1);
    // The record cases check the record's own end as well as the message's: in the PTR case the
    // name needs 3 bytes and all 3 are present, but the record claims 2. In "loop through a label"
    // the pointer at 14 does go backwards, to 12, yet reading on from there reaches it again.
    std::vector<BadCase> cases = {
        {"shorter than a header", {0, 0, 0, 0, 0, 1}},
        {"question count without data", q1},
        {"question cut in its type", with(q1, {1, 'a', 0, 0})},
        {"label past the end", with(q1, {5, 'a', 'b'})},
        {"pointer to itself", with(q1, {0xC0, 12, 0, 1, 0, 1})},
        {"pointer forward", with(q1, {0xC0, 14, 0, 0, 1, 0, 1})},
        {"loop through a label", with(q1, {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
        {"pointer cut in half", with(q1, {0xC0})},
        {"extended label type", with(q1, {0x40, 'a', 0, 0, 1, 0, 1})},
        {"label length over 63", with(q1, {0x80, 'a', 0, 0, 1, 0, 1})},
        {"record data past the end", with(a1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0})},
        {"A record of 3 bytes", with(a1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 10, 0, 0})},
        {"AAAA record of 4 bytes", with(a1, {0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 1})},
        {"TXT string past its record", with(a1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a', 'b', 'c', 'd', 'e'})},
        {"SRV too short", with(a1, {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 80})},
        {"PTR name past its record", with(a1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0})},
        {"more answers than present", with(header(0, 2), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 1})},
    };
    for (const auto& c : cases) {
        // Exact-size heap copies let the sanitizers catch any read past the end.
        std::vector<std::uint8_t> exact(c.bytes);
        EXPECT_FALSE(parse_message(exact)) << c.what;
    }
}

// A root name at offset 12, then a raw record whose data is a chain of `links`
// pointers, each pointing at the one before (the first at the root), then an A record
// whose owner name enters the chain at its far end: links + 1 hops, all backwards.
Bytes pointer_chain(int links) {
    Bytes b = header(1, 2);
    append(b, {0, 0, 1, 0, 1});  // question: the root name, ends at offset 17
    // The question ends at 17, and the raw record needs 12 bytes before its data: owner pointer 2,
    // type 2, class 2, TTL 4, length 2. The chain therefore starts at 29.
    const std::size_t rdata_at = 17 + 12;
    // The data length goes into one byte, so links may be at most 127.
    append(b, {0xC0, 12, 0, 99, 0, 1, 0, 0, 0, 1, 0, 2 * links});
    std::size_t prev = 12;
    for (int i = 0; i < links; ++i) {
        append(b, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF)});
        // Moves on to the pointer just written. With 3 links, 29 points to 12, 31 to 29 and 33 to
        // 31; the A record's owner at 35 points to 33, which makes 4 hops.
        prev = rdata_at + 2 * static_cast<std::size_t>(i);
    }
    append(b, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF), 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0,
               0, 1});
    return b;
}

TEST(DnsMessage, MalformedNsecIsKeptRawWithoutLosingTheMessage) {
    const Bytes a2 = header(0, 2);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        // window and length written as 16-bit numbers, as one widespread responder does
        {"16-bit bitmap header", {0xC0, 12, 0, 0, 0, 4, 0, 0, 0, 8}},
        {"bitmap of 0 bytes", {0, 0, 0}},
        {"bitmap over 32 bytes", {0, 0, 33}},
        {"bitmap past its record", {0, 0, 4, 0x40}},
        {"next name past its record", {3, 'a'}},
    };
    for (const auto& [what, rdata] : cases) {
        Bytes b = a2;
        append_label(b, "h");
        append_label(b, "local");
        // Type 47 is NSEC and 0x80, 1 is class IN with the cache-flush bit. The record length is
        // honest in each case; only the content is broken.
        append(b, {0, 0, 47, 0x80, 1, 0, 0, 0, 120, 0, static_cast<int>(rdata.size())});
        b.insert(b.end(), rdata.begin(), rdata.end());
        // This record must be found at the end given by the NSEC length, wherever reading the
        // bitmap gave up. Its owner points to "h.local." at 12.
        append(b, {0xC0, 12, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1});
        auto m = parse_message(b);
        ASSERT_TRUE(m) << what << ": " << m.error();
        ASSERT_EQ(m->answers.size(), 2u) << what;
        // The data is kept as it stood on the wire, with the name pointer in the first case not
        // expanded.
        EXPECT_EQ(std::get<RawData>(m->answers[0].data).bytes, rdata) << what;
        EXPECT_EQ(std::get<asio::ip::address_v4>(m->answers[1].data), asio::ip::make_address_v4("10.0.0.1")) << what;
    }
}

TEST(DnsMessage, BoundsPointerChains) {
    // One link below the limit gives exactly k_max_pointer_hops hops, the most that is accepted;
    // the longer chain below adds one more. Each pointer goes backwards, so only the hop count can
    // refuse it.
    auto ok = parse_message(pointer_chain(k_max_pointer_hops - 1));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->answers[1].name, ".");

    auto r = parse_message(pointer_chain(k_max_pointer_hops));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("too many"), std::string::npos) << r.error();
}

TEST(DnsMessage, CountsAreCheckedAgainstData) {
    // 65535 questions announced, one present: fails quickly, allocates nothing large.
    Bytes b = header(0, 0, 0);
    // Bytes 4 and 5 hold the question count, set by hand because header() cannot write a count
    // this large.
    b[4] = 0xFF;
    b[5] = 0xFF;
    append(b, {0, 0, 1, 0, 1});
    EXPECT_FALSE(parse_message(b));
    // Trailing bytes after the counted entries are ignored.
    Bytes t = header(1, 0, 0);
    append(t, {0, 0, 1, 0, 1, 0xDE, 0xAD});
    auto m = parse_message(t);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->questions.size(), 1u);
}

TEST(DnsMessage, SplitNameValidatesLabels) {
    struct Case {
        std::string name;
        std::vector<std::string> labels;
        bool ok;
    };
    // The final dot is optional, and a backslash takes either the next character or three decimal
    // digits, so \032 is a space. \25 is a digit short and \256 does not fit in a byte. The last
    // name has four valid labels but would need 257 bytes on the wire.
    const std::vector<Case> cases = {
        {"", {}, true},
        {".", {}, true},
        {"host.local.", {"host", "local"}, true},
        {"host.local", {"host", "local"}, true},
        {"a\\.b.local.", {"a.b", "local"}, true},
        {"a\\\\b.local.", {"a\\b", "local"}, true},
        {"a\\032b.local.", {"a b", "local"}, true},
        {std::string(63, 'x') + ".local.", {std::string(63, 'x'), "local"}, true},
        {std::string(64, 'x') + ".local.", {}, false},
        {"a..local.", {}, false},
        {".a.local.", {}, false},
        {"a\\", {}, false},
        {"a\\25", {}, false},
        {"a\\256.local.", {}, false},
        {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a'),
         {},
         false},
    };
    for (const auto& c : cases) {
        auto r = split_name(c.name);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (r && c.ok) {
            EXPECT_EQ(*r, c.labels) << c.name;
        }
    }
    EXPECT_TRUE(names_equal("Host.LOCAL.", "host.local"));
    EXPECT_FALSE(names_equal("host.local.", "host2.local."));
    // The reverse of split_name: it escapes the dot inside a label and adds the final one.
    EXPECT_EQ(join_labels({"a.b", "local"}), "a\\.b.local.");
}

TEST(DnsMessage, EncodingRefusesWhatCannotBeWritten) {
    Message long_label;
    long_label.questions.push_back({std::string(64, 'x') + ".local.", type::A, k_class_in, false});
    EXPECT_FALSE(encode_message(long_label));

    Message long_txt;
    // A TXT string has a one-byte length, so 255 bytes is the longest that can be written.
    long_txt.answers.push_back({"a.local.", type::TXT, k_class_in, false, 1, TxtData{{std::string(256, 'v')}}});
    EXPECT_FALSE(encode_message(long_txt));

    // Empty TXT data reads as one empty string, so it survives a round trip.
    Bytes no_data = header(0, 1);
    append(no_data, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 0});
    auto parsed = parse_message(no_data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<TxtData>(parsed->answers[0].data).strings, std::vector<std::string>{""});

    Message empty_txt;
    empty_txt.answers.push_back({"a.local.", type::TXT, k_class_in, false, 1, TxtData{}});
    auto b = encode_message(empty_txt);
    ASSERT_TRUE(b);
    // An empty TXT goes out as one empty string, never as zero bytes of data.
    EXPECT_EQ(b->back(), 0);
    // The low byte of the data length, which counts the single empty string behind it.
    EXPECT_EQ((*b)[b->size() - 2], 1);
}

TEST(DnsMessage, TxtPropertiesKeepOrderAndSplitAtFirstEquals) {
    // Entries without a key, "" and "=orphan", are dropped. "flag" and "empty=" both give an empty
    // value, so the result does not tell them apart.
    TxtData txt{{"uuid=abc", "name=a=b", "flag", "", "=orphan", "empty="}};
    std::vector<std::pair<std::string, std::string>> want = {
        {"uuid", "abc"}, {"name", "a=b"}, {"flag", ""}, {"empty", ""}};
    EXPECT_EQ(txt_properties(txt), want);
}

// The TTLs 120 and 0 differ on purpose: in mDNS a record sent with TTL 0 withdraws an earlier one,
// so the two have to match. Case is ignored in the SRV target as well as in the owner name, while
// another port makes another record.
TEST(DnsMessage, SameRecordIgnoresCaseTtlAndFlush) {
    Record a{"Host.Local.", type::SRV, k_class_in, true, 120, SrvData{0, 0, 80, "H.local."}};
    Record b{"host.local.", type::SRV, k_class_in, false, 0, SrvData{0, 0, 80, "h.LOCAL."}};
    EXPECT_TRUE(same_record(a, b));
    b.data = SrvData{0, 0, 81, "h.local."};
    EXPECT_FALSE(same_record(a, b));
}

}  // namespace
}  // namespace tandemdesk::net::mdns::dns
