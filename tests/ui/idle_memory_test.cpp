// Giving memory back while no window is shown: the smaps reading, which mappings may lose their
// pages, and dropping them in this very process without losing a byte anyone wrote.
#include "idle_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

namespace tandemdesk::ui {
namespace {

// The five mappings cover header lines with a path, with a bracketed name, with no path at all,
// and with a path that itself contains spaces. A new header line ends the fields of the mapping
// before it, so the two libQt6Quick entries stay apart with 600 kB and 4 kB.
TEST(IdleMemoryTest, ReadsEachMappingWithItsResidentAndAnonymousKilobytes) {
    const auto mappings = parse_smaps(
        "7f10a0000000-7f10a0100000 r-xp 00002000 fe:01 4242      /usr/lib/libQt6Quick.so.6.4.2\n"
        "Size:               1024 kB\n"
        "Rss:                 600 kB\n"
        "Anonymous:             0 kB\n"
        "VmFlags: rd ex mr mw me\n"
        "7f10a0100000-7f10a0101000 r--p 00102000 fe:01 4242      /usr/lib/libQt6Quick.so.6.4.2\n"
        "Rss:                   4 kB\n"
        "Anonymous:             4 kB\n"
        "55d0c0000000-55d0c0200000 rw-p 00000000 00:00 0         [heap]\n"
        "Rss:                1800 kB\n"
        "Anonymous:          1800 kB\n"
        "7f10b0000000-7f10b0021000 rw-p 00000000 00:00 0 \n"
        "Rss:                  44 kB\n"
        "7f10c0000000-7f10c0001000 r--s 00000000 00:01 77        /memfd:JSGCHeap:QtQml (deleted)\n"
        "Rss:                   4 kB\n");
    ASSERT_EQ(mappings.size(), 5u);
    EXPECT_EQ(mappings[0].begin, 0x7f10a0000000u);
    EXPECT_EQ(mappings[0].end, 0x7f10a0100000u);
    EXPECT_EQ(mappings[0].perms, "r-xp");
    EXPECT_EQ(mappings[0].path, "/usr/lib/libQt6Quick.so.6.4.2");
    EXPECT_EQ(mappings[0].rss_kb, 600u);
    EXPECT_EQ(mappings[0].anonymous_kb, 0u);
    EXPECT_EQ(mappings[1].rss_kb, 4u);
    EXPECT_EQ(mappings[1].anonymous_kb, 4u);
    EXPECT_EQ(mappings[2].path, "[heap]");
    EXPECT_EQ(mappings[2].rss_kb, 1800u);
    // The header ends after the inode and a blank here, so the path is empty and must not be taken
    // from the next line.
    EXPECT_EQ(mappings[3].path, "");
    EXPECT_EQ(mappings[3].rss_kb, 44u);
    // Everything after the inode column belongs to the path, including the inner space and the
    // kernel's " (deleted)" mark, which the drop rules rely on.
    EXPECT_EQ(mappings[4].path, "/memfd:JSGCHeap:QtQml (deleted)");
}

struct DropCase {
    const char* what;
    Mapping mapping;
    bool droppable;
};

// The range is fixed and non-empty, so a verdict depends on the four arguments alone. The case for
// an empty range builds its Mapping by hand.
Mapping mapping_of(std::string perms, std::string path, std::uint64_t rss, std::uint64_t anonymous) {
    return Mapping{.begin = 0x1000, .end = 0x9000, .perms = std::move(perms), .path = std::move(path),
                   .rss_kb = rss, .anonymous_kb = anonymous};
}

TEST(IdleMemoryTest, OnlyUnwrittenPagesOfTheWindowLibrariesMayBeDropped) {
    const std::string quick = "/usr/lib/x86_64-linux-gnu/libQt6Quick.so.6.4.2";
    // The refused rows mostly differ from an accepted one in a single property. With 80 kB
    // resident and 8 kB anonymous, the mapping is refused as a whole: anonymous pages are private
    // copies whose contents the file cannot give back.
    const std::vector<DropCase> cases = {
        {"code of Qt Quick", mapping_of("r-xp", quick, 600, 0), true},
        {"read-only data of Qt Quick", mapping_of("r--p", quick, 80, 0), true},
        {"a QML plugin", mapping_of("r-xp", "/usr/lib/x86_64-linux-gnu/qt6/qml/QtQuick/Controls/Fusion/libf.so", 700, 0),
         true},
        {"QML models", mapping_of("r-xp", "/usr/lib/x86_64-linux-gnu/libQt6QmlModels.so.6", 300, 0), true},
        {"relocated data made read-only", mapping_of("r--p", quick, 80, 8), false},
        {"writable data", mapping_of("rw-p", quick, 40, 0), false},
        {"nothing resident", mapping_of("r-xp", quick, 0, 0), false},
        {"another library", mapping_of("r-xp", "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6", 3000, 0), false},
        {"the heap", mapping_of("rw-p", "[heap]", 1800, 1800), false},
        {"an anonymous mapping", mapping_of("r--p", "", 44, 0), false},
        {"a replaced file", mapping_of("r-xp", quick + " (deleted)", 600, 0), false},
        {"an empty range", Mapping{.begin = 0x9000, .end = 0x9000, .perms = "r-xp", .path = quick, .rss_kb = 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(file_pages_droppable(c.mapping, window_libraries()), c.droppable);
    }
}

// A file of this test's own, mapped three ways as a loaded library is: code (read-only),
// data (written) and relocated data (written, then made read-only).
class DropPagesTest : public ::testing::Test {
protected:
    // Sixteen pages of 4096 bytes are 64 kB, which is where the 64u in the residency checks comes
    // from. Change both together.
    static constexpr std::size_t k_size = 16 * 4096;

    DropPagesTest() : path_(::testing::TempDir() + "idle-memory-probe-" + std::to_string(::getpid())) {
        std::ofstream out(path_, std::ios::binary);
        // Byte i is (i * 7 + 3) mod 256, the formula holds_file_bytes checks. Byte 5 is 38 and
        // byte 4096 + 9 is 66, so the 0xAB and 0xCD written later differ from the file.
        for (std::size_t i = 0; i < k_size; ++i) out.put(static_cast<char>(i * 7 + 3));
        // Closing flushes the stream, so the mappings made later see all 64 kB.
        out.close();
        // A read-only descriptor is enough even for writable mappings, because MAP_PRIVATE sends
        // writes to private copies and not to the file.
        fd_ = ::open(path_.c_str(), O_RDONLY);
    }
    ~DropPagesTest() override {
        for (void* m : maps_) ::munmap(m, k_size);
        if (fd_ >= 0) ::close(fd_);
        std::remove(path_.c_str());
    }

    // Turns MAP_FAILED, which is not null, into nullptr so that tests can check for null.
    // Successful mappings are recorded for the destructor to unmap. They all start at file offset
    // 0, so the kernel cannot merge neighbours and each keeps its own begin address.
    unsigned char* map(int prot) {
        void* m = ::mmap(nullptr, k_size, prot, MAP_PRIVATE, fd_, 0);
        if (m == MAP_FAILED) return nullptr;
        maps_.push_back(m);
        return static_cast<unsigned char*>(m);
    }

    static std::uint64_t resident_kb(const void* at) {
        for (const auto& m : own_mappings()) {
            if (m.begin == reinterpret_cast<std::uintptr_t>(at)) return m.rss_kb;
        }
        // An address that is not found gives the largest value instead of 0, so a missing mapping
        // cannot pass for one whose pages were dropped.
        return ~std::uint64_t{0};
    }

    // Reading every byte also faults every page in, so a call to this changes what resident_kb
    // reports afterwards.
    static bool holds_file_bytes(const unsigned char* at) {
        for (std::size_t i = 0; i < k_size; ++i) {
            if (at[i] != static_cast<unsigned char>(i * 7 + 3)) return false;
        }
        return true;
    }

    std::string path_;
    int fd_ = -1;
    std::vector<void*> maps_;
};

TEST_F(DropPagesTest, DropsReadOnlyFilePagesAndKeepsEveryWrittenByte) {
    ASSERT_GE(fd_, 0);
    unsigned char* code = map(PROT_READ);
    unsigned char* data = map(PROT_READ | PROT_WRITE);
    unsigned char* relocated = map(PROT_READ | PROT_WRITE);
    ASSERT_TRUE(code != nullptr && data != nullptr && relocated != nullptr);
    // Besides checking the contents, this makes all 16 pages resident, so there is something to
    // drop.
    ASSERT_TRUE(holds_file_bytes(code));
    // The first write to a private page copies it, and from then on the byte exists nowhere but in
    // that anonymous copy.
    data[5] = 0xAB;
    relocated[4096 + 9] = 0xCD;
    // The mapping now has the same permissions and path as code, so its anonymous kilobytes are
    // what tells the two apart.
    ASSERT_EQ(::mprotect(relocated, k_size, PROT_READ), 0);
    ASSERT_GE(resident_kb(code), 64u);

    // The filter holds a view into this string, so the string has to outlive the call. The process
    // id is part of the file name and keeps the match to this run's file.
    const std::string name = "idle-memory-probe-" + std::to_string(::getpid());
    const std::string_view filter[] = {name};
    EXPECT_GE(drop_file_pages(filter), 64u);

    // Residency has to be read before the bytes are compared, since the comparison brings the
    // pages back from the file.
    EXPECT_EQ(resident_kb(code), 0u) << "the read-only pages are still mapped";
    EXPECT_TRUE(holds_file_bytes(code)) << "dropped pages read back other bytes";
    EXPECT_EQ(data[5], 0xAB);
    EXPECT_EQ(relocated[4096 + 9], 0xCD) << "a written page of a read-only mapping was thrown away";
    // This neighbour was never written but lies on the same copied page. It still reads 73, so the
    // rest of the page survived along with the written byte.
    EXPECT_EQ(relocated[4096 + 10], static_cast<unsigned char>((4096 + 10) * 7 + 3));
}

TEST_F(DropPagesTest, LeavesMappingsOfOtherFilesAlone) {
    ASSERT_GE(fd_, 0);
    unsigned char* code = map(PROT_READ);
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(holds_file_bytes(code));
    const std::string_view filter[] = {"no-such-library-here"};
    EXPECT_EQ(drop_file_pages(filter), 0u);
    // The pages were made resident by the byte check above, and a filter that matches no path must
    // leave all 64 kB in place.
    EXPECT_GE(resident_kb(code), 64u);
}

}  // namespace
}  // namespace tandemdesk::ui
