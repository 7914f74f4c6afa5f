// The web bridge's address drawn as a QR code picture in RGBA.
#include "app/ui/qr_image.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <qrcodegen.hpp>

namespace tandemdesk::app::ui {

QrImage qr_image(std::string_view text) {
    using qrcodegen::QrCode;
    try {
        // The text form stops at a NUL; bytes carry it (byte mode is what such a text takes anyway).
        const QrCode code =
            text.find('\0') == std::string_view::npos
                ? QrCode::encodeText(std::string(text).c_str(), QrCode::Ecc::MEDIUM)
                : QrCode::encodeBinary(std::vector<std::uint8_t>(text.begin(), text.end()), QrCode::Ecc::MEDIUM);
        const int modules = code.getSize();
        QrImage image;
        image.size = modules * k_qr_module_px + 2 * k_qr_border_modules * k_qr_module_px;
        image.rgba.assign(static_cast<std::size_t>(image.size) * static_cast<std::size_t>(image.size) * 4, 255);
        const int border = k_qr_border_modules * k_qr_module_px;
        for (int py = 0; py < image.size; ++py) {
            for (int px = 0; px < image.size; ++px) {
                const int mx = (px - border) / k_qr_module_px;
                const int my = (py - border) / k_qr_module_px;
                // getModule answers false outside the symbol, which is the white border.
                if (px < border || py < border || !code.getModule(mx, my)) continue;
                auto* p = &image.rgba[(static_cast<std::size_t>(py) * static_cast<std::size_t>(image.size) +
                                       static_cast<std::size_t>(px)) *
                                      4];
                p[0] = p[1] = p[2] = 0;
            }
        }
        return image;
    } catch (const qrcodegen::data_too_long&) {
        return {};
    }
}

}  // namespace tandemdesk::app::ui
