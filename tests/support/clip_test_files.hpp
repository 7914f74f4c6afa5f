#pragma once

// What the clipboard tests share: a scratch folder for the files other programs offer,
// xclip as the owner of such a file, and a PNG encoder for images of known pixels.

#include <gtest/gtest.h>

#include <png.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/xvfb.hpp"

namespace tandemdesk::testing {

class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes `bytes` to a file of that name in the folder; its path.
    std::string write(const std::string& name, std::string_view bytes) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

private:
    std::filesystem::path path_;
};

// xclip serving `file` under `target` until dropped; waits until it owns the selection,
// that is until the clipboard serves the file's bytes (an earlier owner may still hold it).
inline ChildProcess xclip_owner(const Xvfb& x, const std::string& target, const std::string& file) {
    // -quiet keeps it in the foreground (and chatty on stderr).
    auto child = x.spawn(
        {"sh", "-c", "exec xclip -quiet -selection clipboard -t '" + target + "' -i '" + file + "' 2>/dev/null"});
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(wait_until([&] {
        return x.run({"sh", "-c", "xclip -o -selection clipboard -t '" + target + "' 2>/dev/null | cmp -s - '" + file + "'"}) == 0;
    }));
    return std::move(*child);
}

// An 8-bit RGBA PNG of these pixels (rows top to bottom, w * h * 4 bytes).
inline std::vector<std::uint8_t> encode_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
    out.resize(size);
    return out;
}

// A well-formed PNG header announcing `w` x `h` RGBA pixels, with a tiny IDAT: too large
// to decode, small to offer.
inline std::string png_header_only(std::uint32_t w, std::uint32_t h) {
    const auto crc32 = [](std::string_view bytes) {
        std::uint32_t crc = 0xffffffff;
        for (const char ch : bytes) {
            crc ^= static_cast<unsigned char>(ch);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
        }
        return ~crc;
    };
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    std::string png("\x89PNG\r\n\x1a\n", 8);
    const auto chunk = [&](std::string_view type, std::string_view data) {
        be32(png, static_cast<std::uint32_t>(data.size()));
        std::string body(type);
        body += data;
        png += body;
        be32(png, crc32(body));
    };
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk("IEND", "");
    return png;
}

}  // namespace tandemdesk::testing
