#pragma once

// One virtual input device behind /dev/uinput, and the factory that creates devices.
//
// The injector sees only this interface: tests hand it a recording factory, the program
// the real one. A device is created with all its capabilities at once and then takes
// runs of events; every run is followed by one SYN_REPORT, so the reader never sees a
// half-applied run. Dropping a device closes its descriptor and the kernel removes it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tandemdesk::platform {

// One input event without its time stamp (the kernel stamps them).
struct RawInputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    friend bool operator==(const RawInputEvent&, const RawInputEvent&) = default;
};

struct AbsAxis {
    std::uint16_t code = 0;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    friend bool operator==(const AbsAxis&, const AbsAxis&) = default;
};

// Declared in this order: relative axes, absolute axes, keys, then the name.
struct UinputDeviceSpec {
    std::string name;
    std::vector<std::uint16_t> rel_codes;
    std::vector<AbsAxis> abs_axes;
    std::vector<std::uint16_t> key_codes;
    friend bool operator==(const UinputDeviceSpec&, const UinputDeviceSpec&) = default;
};

class UinputDevice {
public:
    virtual ~UinputDevice() = default;
    // Writes `run` and then EV_SYN/SYN_REPORT 0. The error is the system's.
    virtual std::expected<void, std::error_code> write(std::span<const RawInputEvent> run) = 0;
};

class UinputFactory {
public:
    virtual ~UinputFactory() = default;
    virtual std::expected<std::unique_ptr<UinputDevice>, std::error_code> create(const UinputDeviceSpec& spec) = 0;
};

// Opens `node` (normally /dev/uinput) for each device: USB bus, vendor 0x1234, product
// 0x5678, version 0x111, no force feedback.
std::unique_ptr<UinputFactory> new_linux_uinput_factory(std::string node = "/dev/uinput");

}  // namespace tandemdesk::platform
