// The real /dev/uinput devices and their factory: ioctl set-up, event runs, SYN_REPORT.
#include "platform/uinput/uinput_device.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tandemdesk::platform {

namespace {

constexpr std::uint16_t k_vendor = 0x1234;
constexpr std::uint16_t k_product = 0x5678;
constexpr std::uint16_t k_version = 0x111;

// Has to run straight after the failed call, before anything else can change errno. In create the
// value is built before the Fd destructor closes the descriptor, so that close cannot overwrite
// it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Sole owner of a descriptor. A failed open and a moved-from object both hold -1, which the
// destructor skips, so a descriptor is closed once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Repeats the request while a signal interrupts it. On false, errno still holds the reason for
// last_error. The argument pack lets requests without an argument, such as UI_DEV_CREATE, use the
// same path.
template <typename... Arg>
bool control(const Fd& fd, unsigned long request, Arg... arg) {
    int r = 0;
    do {
        r = ::ioctl(fd.get(), request, arg...);
    } while (r < 0 && errno == EINTR);
    return r >= 0;
}

class LinuxUinputDevice final : public UinputDevice {
public:
    explicit LinuxUinputDevice(Fd fd) : fd_(std::move(fd)) {}
    ~LinuxUinputDevice() override {
        // Closing removes the device too; destroying first lets the reader see it go at once.
        (void)::ioctl(fd_.get(), UI_DEV_DESTROY);
    }

    std::expected<void, std::error_code> write(std::span<const RawInputEvent> run) override {
        buffer_.clear();
        buffer_.reserve(run.size() + 1);
        for (const auto& e : run) buffer_.push_back(to_kernel(e));
        buffer_.push_back(to_kernel(RawInputEvent{EV_SYN, SYN_REPORT, 0}));
        const auto* bytes = reinterpret_cast<const char*>(buffer_.data());
        // Counted in bytes so that a short write resumes where it stopped. A run of two events
        // goes out as three records, the last being the report.
        std::size_t left = buffer_.size() * sizeof(input_event);
        while (left > 0) {
            const auto n = ::write(fd_.get(), bytes, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Events accepted by an earlier partial write are not taken back.
                return std::unexpected(last_error());
            }
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    static input_event to_kernel(const RawInputEvent& e) {
        // Zeroed first, so the time stamp goes out as zero and not as leftover memory.
        input_event k{};
        k.type = e.type;
        k.code = e.code;
        k.value = e.value;
        return k;
    }

    Fd fd_;
    // Kept between writes to reuse its storage, so two threads must not write to one device at the
    // same time.
    std::vector<input_event> buffer_;
};

class LinuxUinputFactory final : public UinputFactory {
public:
    explicit LinuxUinputFactory(std::string node) : node_(std::move(node)) {}

    // The kernel takes capabilities only before UI_DEV_CREATE, so they are all declared first. A
    // failure at any step returns at once, and closing the descriptor discards the half-built
    // device.
    std::expected<std::unique_ptr<UinputDevice>, std::error_code> create(const UinputDeviceSpec& spec) override {
        Fd fd(::open(node_.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(last_error());
        if (!spec.rel_codes.empty()) {
            if (!control(fd, UI_SET_EVBIT, EV_REL)) return std::unexpected(last_error());
            for (auto code : spec.rel_codes) {
                if (!control(fd, UI_SET_RELBIT, int{code})) return std::unexpected(last_error());
            }
        }
        if (!spec.abs_axes.empty()) {
            if (!control(fd, UI_SET_EVBIT, EV_ABS)) return std::unexpected(last_error());
            for (const auto& axis : spec.abs_axes) {
                if (!control(fd, UI_SET_ABSBIT, int{axis.code})) return std::unexpected(last_error());
                // Fields not set below, such as fuzz, flat and resolution, stay zero.
                uinput_abs_setup setup{};
                setup.code = axis.code;
                setup.absinfo.minimum = axis.minimum;
                setup.absinfo.maximum = axis.maximum;
                if (!control(fd, UI_ABS_SETUP, &setup)) return std::unexpected(last_error());
            }
        }
        if (!spec.key_codes.empty()) {
            if (!control(fd, UI_SET_EVBIT, EV_KEY)) return std::unexpected(last_error());
            for (auto code : spec.key_codes) {
                if (!control(fd, UI_SET_KEYBIT, int{code})) return std::unexpected(last_error());
            }
        }
        uinput_setup setup{};
        setup.id.bustype = BUS_USB;
        setup.id.vendor = k_vendor;
        setup.id.product = k_product;
        setup.id.version = k_version;
        setup.ff_effects_max = 0;
        // Copies at most 79 bytes into the zeroed 80-byte field, so a longer name is cut and still
        // ends in a zero byte.
        std::strncpy(setup.name, spec.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
        if (!control(fd, UI_DEV_SETUP, &setup)) return std::unexpected(last_error());
        if (!control(fd, UI_DEV_CREATE)) return std::unexpected(last_error());
        return std::make_unique<LinuxUinputDevice>(std::move(fd));
    }

private:
    std::string node_;
};

}  // namespace

std::unique_ptr<UinputFactory> new_linux_uinput_factory(std::string node) {
    return std::make_unique<LinuxUinputFactory>(std::move(node));
}

}  // namespace tandemdesk::platform
