// The web bridge's pure helpers: file names from the phone, free names, the room text,
// download heads, download links, the LAN pick, answer heads and the page's policy.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <string>
#include <vector>

#include "net/bridge/files.hpp"
#include "net/bridge/page.hpp"
#include "net/bridge/respond.hpp"
#include "net/bridge/server.hpp"
#include "net/bridge/upload.hpp"

namespace tandemdesk::net::bridge {
namespace {

// The header is a plain C string, so a NUL inside a name can only be given percent-encoded, as
// %00.
struct NameCase {
    const char* header;
    std::optional<std::string> expected;  // none: 400
};

class BridgeNames : public ::testing::TestWithParam<NameCase> {};

// The row's exact result is compared first; the checks after the early return are rules that every
// accepted name keeps, whatever its row expects.
TEST_P(BridgeNames, GiveOnePlainNameInsideTheFolderOrNone) {
    const auto got = name_from_header(GetParam().header);
    EXPECT_EQ(got, GetParam().expected);
    if (!got) return;
    EXPECT_FALSE(got->empty());
    EXPECT_LE(got->size(), 200u);
    EXPECT_EQ(got->find('/'), std::string::npos);
    EXPECT_EQ(got->find('\0'), std::string::npos);
    EXPECT_NE(got->front(), '.') << "never hidden, never the staging folder, never ..";
}

// NameCase keeps only the pointer from c_str(), so this string must live until the tests have run;
// a temporary would leave that pointer dangling.
const std::string k_long(300, 'n');

// Escapes are decoded before the name is cut at its last slash or backslash: %2e%2e%2fx becomes
// ../x and then x, while %2e%2e%2f leaves nothing and falls back to received-file. Broken escapes,
// a NUL and bytes that are not UTF-8, such as the overlong %C0%AE, refuse the name. The underscore
// keeps nul.txt from naming a Windows device.
INSTANTIATE_TEST_SUITE_P(
    Hostile, BridgeNames,
    ::testing::Values(NameCase{"../x", "x"}, NameCase{"%2e%2e%2f", "received-file"}, NameCase{"%2e%2e%2fx", "x"},
                      NameCase{"/etc/x", "x"}, NameCase{"a\\b", "b"}, NameCase{"a%5Cb", "b"}, NameCase{"%00", std::nullopt},
                      NameCase{"a%00.txt", std::nullopt}, NameCase{"%C0%AE%C0%AE", std::nullopt},
                      NameCase{"%ff", std::nullopt}, NameCase{"%zz", std::nullopt}, NameCase{"%4", std::nullopt},
                      NameCase{".webtmp", "webtmp"}, NameCase{"..", "received-file"}, NameCase{"", "received-file"},
                      NameCase{"%E2%82%AC.txt", "\xE2\x82\xAC.txt"}, NameCase{"a+b.txt", "a+b.txt"},
                      NameCase{"nul.txt", "_nul.txt"}, NameCase{k_long.c_str(), std::string(200, 'n')}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return "case" + std::to_string(p.index); });

TEST(BridgeNames, AnAbsentHeaderIsNone) { EXPECT_EQ(name_from_header(std::nullopt), std::nullopt); }

// In archive.tar.gz the last dot is at index 11, so the number goes in there. In .profile it is at
// index 0, which counts as no extension, and the number goes to the end.
TEST(BridgeFreeNames, NumberBeforeTheLastDotUnlessItIsTheFirst) {
    EXPECT_EQ(numbered_name("photo.jpg", 3), "photo (3).jpg");
    EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_name(".profile", 2), ".profile (2)");
    EXPECT_EQ(numbered_name("notes", 2), "notes (2)");
}

// Units are powers of 1024: 1'610'612'736 is 1.5 times 1024 cubed. Kilobytes are cut to a whole
// number, so 3000 bytes, about 2.93 KB, read as 2 KB and not as more than there is.
TEST(BridgeRoom, TheRefusalNamesWhatStillFits) {
    EXPECT_EQ(room_refusal(1'610'612'736), "not enough disk space on the computer — 1.50 GB sendable");
    EXPECT_EQ(room_refusal(1'048'576), "not enough disk space on the computer — 1.0 MB sendable");
    EXPECT_EQ(room_refusal(3000), "not enough disk space on the computer — 2 KB sendable");
    EXPECT_EQ(room_refusal(12), "not enough disk space on the computer — 12 bytes sendable");
}

TEST(BridgeDownloads, ContentTypeFromTheExtension) {
    EXPECT_EQ(content_type_for("a.JPG"), "image/jpeg");
    EXPECT_EQ(content_type_for("a.svg"), "application/octet-stream") << "scripts in an svg are never rendered";
    // A name without a dot is looked up as if it were all extension.
    EXPECT_EQ(content_type_for("png"), "image/png");
    EXPECT_EQ(content_type_for("x.html"), "application/octet-stream");
}

TEST(BridgeDownloads, DispositionHasAnAsciiFallbackAndTheExactName) {
    // Each quote, the backslash and é become one underscore in the fallback, which gives three in
    // a row after hi. The second form encodes bytes, so é takes two escapes there.
    EXPECT_EQ(content_disposition("say \"hi\"\\é.txt"),
              "attachment; filename=\"say _hi___.txt\"; filename*=UTF-8''say%20%22hi%22%5C%C3%A9.txt");
    EXPECT_EQ(content_disposition("a\r\nb"), "attachment; filename=\"a__b\"; filename*=UTF-8''a%0D%0Ab");
}

TEST(BridgeDownloads, LinksCarryNumberAndName) {
    EXPECT_EQ(parse_file_ref("3/photo%20one.jpg"), (FileRef{3, "photo one.jpg"}));
    EXPECT_EQ(parse_file_ref("+3/a"), (FileRef{3, "a"}));
    // A number must be there, unsigned or with a plus, and fit its type; twenty nines are past
    // even 64 bits.
    for (const char* bad : {"3", "3/", "x/a", "3x/a", "/a", "-1/a", "3/%zz", "99999999999999999999/a"}) {
        EXPECT_EQ(parse_file_ref(bad), std::nullopt) << bad;
    }
}

InterfaceAddress iface(const char* name, const char* address, unsigned prefix, bool up = true, bool ethernet = true) {
    return InterfaceAddress{name, asio::ip::make_address_v4(address), prefix, up, ethernet};
}

TEST(BridgeLan, OnlyPrivateAddressesOfEthernetInterfacesThatAreUp) {
    // Only wlan0 and eth2 qualify. tun0 has a private address but is not ethernet, eth0 is
    // ethernet with a public address, and eth1 is private but down.
    const std::vector<InterfaceAddress> list{
        iface("lo", "127.0.0.1", 8, true, false),       iface("tun0", "10.8.0.2", 24, true, false),
        iface("eth0", "203.0.113.5", 24),               iface("eth1", "192.168.1.20", 24, false),
        iface("wlan0", "172.16.4.9", 16),               iface("eth2", "10.1.2.3", 8)};
    EXPECT_EQ(pick_lan(list, "tun0"), (Lan{asio::ip::make_address_v4("172.16.4.9"), 16})) << "not the VPN's";
    EXPECT_EQ(pick_lan(list, "eth2"), (Lan{asio::ip::make_address_v4("10.1.2.3"), 8})) << "the default route's first";
    EXPECT_EQ(pick_lan(list, "eth0"), (Lan{asio::ip::make_address_v4("172.16.4.9"), 16})) << "never a public address";
    EXPECT_EQ(pick_lan({list[0], list[1], list[2], list[3]}, ""), std::nullopt) << "none: wait";
}

TEST(BridgeLan, PeersOutsideTheSubnetAreNotLetIn) {
    const Lan lan{asio::ip::make_address_v4("192.168.1.20"), 24};
    EXPECT_TRUE(in_lan(lan, asio::ip::make_address("192.168.1.77")));
    // A dual-stack socket reports IPv4 peers in this mapped form, so it has to be unwrapped before
    // the prefix is compared.
    EXPECT_TRUE(in_lan(lan, asio::ip::make_address("::ffff:192.168.1.77")));
    EXPECT_FALSE(in_lan(lan, asio::ip::make_address("192.168.2.77")));
    EXPECT_FALSE(in_lan(lan, asio::ip::make_address("10.0.0.1")));
    EXPECT_FALSE(in_lan(lan, asio::ip::make_address("fe80::1")));
    EXPECT_TRUE(is_private_v4(asio::ip::make_address_v4("172.31.255.255")));
    EXPECT_FALSE(is_private_v4(asio::ip::make_address_v4("172.32.0.1")));
    EXPECT_FALSE(is_private_v4(asio::ip::make_address_v4("192.169.0.1")));
}

TEST(BridgeAnswers, HeadHasTheFixedLinesInOrder) {
    EXPECT_EQ(format_answer(409, "application/json", "{}", {{"Retry-After", "17"}}),
              "HTTP/1.1 409 Error\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Retry-After: 17\r\n\r\n{}");
    // The line ends on both sides keep the 2 from matching the start of a longer number.
    EXPECT_NE(format_answer(200, "text/plain; charset=utf-8", "\xC3\xA9").find("\r\nContent-Length: 2\r\n"),
              std::string::npos) << "bytes, not characters";
    EXPECT_EQ(error_json("a \"b\" \\c"), R"({"error":"a \"b\" \\c"})");
}

// Computes the policy's hash source independently from the block's own bytes, so a stale hash in
// the policy shows up as a mismatch.
std::string hash_source(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 32 digest bytes become 44 base64 characters and a closing NUL, at which the string
    // constructor below stops.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(BridgePage, PolicyPinsExactlyTheInlineBlocks) {
    const auto page = page_html("https://example.org/");
    const auto& csp = page_csp();
    EXPECT_TRUE(csp.starts_with("default-src 'none';"));
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(csp.find("script-src " + hash_source(page_script()) + ";"), std::string::npos);
    EXPECT_NE(csp.find("style-src " + hash_source(page_style()) + ";"), std::string::npos);
    // The tags must touch the text: a browser hashes everything between them, so even an added
    // newline would block the script.
    EXPECT_NE(page.find("<script>" + std::string(page_script()) + "</script>"), std::string::npos);
    EXPECT_NE(page.find("<style>" + std::string(page_style()) + "</style>"), std::string::npos);
    EXPECT_EQ(page.find("<script", page.find("<script") + 1), std::string::npos) << "one script block";
    EXPECT_EQ(page.find(" style=\""), std::string::npos) << "style attributes would be blocked";
    EXPECT_EQ(page.find("innerHTML"), std::string::npos) << "names go in as textContent";
    auto markup = page;
    // The 8 is the length of the opening tag. With the script gone, its code cannot pass for an
    // inline handler, and the ids looked up below must be found in the markup itself.
    markup.erase(markup.find("<script>"), page_script().size() + 8);
    EXPECT_FALSE(std::regex_search(markup, std::regex(R"(<[^>]*\son[a-z]+\s*=)"))) << "no inline handlers";
    EXPECT_NE(page.find("href=\"https://example.org/\""), std::string::npos);
    const std::string script(page_script());
    // The re delimiter is needed because the pattern contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    const std::regex by_id(R"re(\$\("([a-z]+)"\))re");
    int looked_up = 0;
    for (auto it = std::sregex_iterator(script.begin(), script.end(), by_id); it != std::sregex_iterator(); ++it) {
        ++looked_up;
        EXPECT_NE(markup.find("id=\"" + (*it)[1].str() + "\""), std::string::npos) << "no element " << (*it)[1];
    }
    // Without a minimum, a changed lookup syntax in the script would match nothing and the loop
    // would pass without checking an id.
    EXPECT_GT(looked_up, 20);
}

}  // namespace
}  // namespace tandemdesk::net::bridge
