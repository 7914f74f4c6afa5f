// Cost of one injected move and one injected key, on a device that writes its runs to
// /dev/null the way the real device writes them to /dev/uinput. The reference is a plain
// write() of the same bytes to /dev/null, measured in the same run: the difference is
// what the injector itself adds (carries, clamping, the pointer cell, stamps, lookup).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/uinput/uinput_injector.hpp"

namespace {

using namespace tandemdesk::platform;

int null_fd() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

class NullDevice final : public UinputDevice {
public:
    std::expected<void, std::error_code> write(std::span<const RawInputEvent> run) override {
        buffer_.clear();
        for (const auto& e : run) buffer_.push_back(kernel(e.type, e.code, e.value));
        buffer_.push_back(kernel(EV_SYN, SYN_REPORT, 0));
        const auto bytes = buffer_.size() * sizeof(input_event);
        if (::write(null_fd(), buffer_.data(), bytes) != static_cast<ssize_t>(bytes)) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        return {};
    }

    static input_event kernel(std::uint16_t type, std::uint16_t code, std::int32_t value) {
        input_event e{};
        e.type = type;
        e.code = code;
        e.value = value;
        return e;
    }

private:
    std::vector<input_event> buffer_;
};

class NullFactory final : public UinputFactory {
public:
    std::expected<std::unique_ptr<UinputDevice>, std::error_code> create(const UinputDeviceSpec&) override {
        return std::make_unique<NullDevice>();
    }
};

std::unique_ptr<InputInjector> injector() {
    auto i = new_uinput_injector(new_pointer_state(), ScreenRect{0, 0, 1920, 1080}, std::make_unique<NullFactory>());
    (void)i->move_relative(1, 1);  // devices made outside the timing
    return i;
}

template <std::size_t N>
void write_reference(benchmark::State& state, const std::array<input_event, N>& run) {
    for (auto _ : state) {
        auto n = ::write(null_fd(), run.data(), sizeof run);
        benchmark::DoNotOptimize(n);
    }
}

void BM_InjectMoveRelative(benchmark::State& state) {
    auto i = injector();
    double dx = 1;
    for (auto _ : state) {
        auto r = i->move_relative(dx, 0);
        benchmark::DoNotOptimize(r);
        dx = -dx;  // stays off the border, so every move is one pointer run
    }
}

// Reference: ABS_X, ABS_Y and SYN_REPORT, as one move writes them.
void BM_ReferenceMoveBytesToDevNull(benchmark::State& state) {
    write_reference(state, std::array{NullDevice::kernel(EV_ABS, ABS_X, 961), NullDevice::kernel(EV_ABS, ABS_Y, 540),
                                      NullDevice::kernel(EV_SYN, SYN_REPORT, 0)});
}

void BM_InjectKey(benchmark::State& state) {
    auto i = injector();
    bool down = true;
    for (auto _ : state) {
        auto r = i->key(4, 0, down);
        benchmark::DoNotOptimize(r);
        down = !down;
    }
}

// Reference: one EV_KEY and SYN_REPORT, as one key writes them.
void BM_ReferenceKeyBytesToDevNull(benchmark::State& state) {
    write_reference(state, std::array{NullDevice::kernel(EV_KEY, KEY_A, 1), NullDevice::kernel(EV_SYN, SYN_REPORT, 0)});
}

BENCHMARK(BM_InjectMoveRelative);
BENCHMARK(BM_ReferenceMoveBytesToDevNull);
BENCHMARK(BM_InjectKey);
BENCHMARK(BM_ReferenceKeyBytesToDevNull);

}  // namespace
