#pragma once

// The web bridge's address as a QR code picture: 6 × 6 pixels per module and a white
// border of 3 modules on every side, so (modules × 6 + 36) pixels square. Black modules
// on white, fully opaque, RGBA8 rows top to bottom.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tandemdesk::app::ui {

inline constexpr int k_qr_module_px = 6;
inline constexpr int k_qr_border_modules = 3;

struct QrImage {
    int size = 0;                    // width = height in pixels; 0 when empty
    std::vector<std::uint8_t> rgba;  // size × size × 4 bytes

    bool empty() const { return size == 0; }
};

// Numeric mode for digits only, alphanumeric for upper-case letters, digits and " $%*+-./:",
// bytes for anything else (so for a URL). Medium error correction, raised to Quartile and High
// while the text still fits the smallest version that holds it at Medium; the mask with the
// lowest penalty. Empty when even version 40 cannot hold it at Medium.
QrImage qr_image(std::string_view text);

}  // namespace tandemdesk::app::ui
