// The EIS receiver client: the wire parser that trusts nothing, and its socket connection.
#include "platform/portal/eis.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/packet_text.hpp"

namespace tandemdesk::platform::eis {

namespace {

// Offered to the server in send_handshake, each at version 1. The handshake's own interface is not
// listed: the constructor registers its object 0 directly.
constexpr std::array<std::string_view, 10> k_announced{
    "ei_connection", "ei_callback", "ei_pingpong", "ei_seat",     "ei_device",
    "ei_pointer",    "ei_pointer_absolute",        "ei_scroll",   "ei_button", "ei_keyboard",
};

// Bounds one recvmsg, not one message: a longer message arrives over several calls and waits in
// the parser's buffer until it is whole.
constexpr std::size_t k_read_chunk = 4096;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Lists just the capability interfaces a device can carry. Another name, such as ei_seat, gives
// none, which dispatch turns into a protocol error.
std::optional<Interface> interface_named(std::string_view name) {
    static constexpr std::pair<std::string_view, Interface> table[] = {
        {"ei_pointer", Interface::Pointer},   {"ei_pointer_absolute", Interface::PointerAbsolute},
        {"ei_scroll", Interface::Scroll},     {"ei_button", Interface::Button},
        {"ei_keyboard", Interface::Keyboard}, {"ei_touchscreen", Interface::Touchscreen},
    };
    for (const auto& [n, kind] : table) {
        if (n == name) return kind;
    }
    return std::nullopt;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::span<const std::string_view> announced_interfaces() { return k_announced; }

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
    // A self-move would otherwise close the very descriptor it is meant to keep.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

// Bounds-checked reads of one message's arguments.
class Protocol::Args {
public:
    explicit Args(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Arguments carry no type tags on the wire, so a caller must read them in exactly the order
    // and types of its message.
    std::expected<std::uint32_t, std::string> u32() { return scalar<std::uint32_t>(); }
    std::expected<std::int32_t, std::string> i32() { return scalar<std::int32_t>(); }
    std::expected<float, std::string> f32() { return scalar<float>(); }
    std::expected<std::uint64_t, std::string> u64() { return scalar<std::uint64_t>(); }
    // A null string (length 0) only where `nullable`.
    std::expected<std::string, std::string> string(bool nullable = false) {
        // The length counts the terminating NUL but not the padding. "hello" arrives as length 6
        // followed by 8 bytes, so the position moves by 4 + 8 = 12.
        auto n = u32();
        if (!n) return std::unexpected(n.error());
        // Length 0 is a null string; an empty one has length 1. Leaving here on 0 also guarantees
        // that body.back() below has a byte to read.
        if (*n == 0) {
            if (nullable) return std::string();
            return std::unexpected(std::string("null string where one is required"));
        }
        const std::size_t padded = pad4(*n);
        // Text and padding must both lie inside this message. The position never passes the end,
        // so the subtraction cannot wrap.
        if (*n > bytes_.size() - pos_ || padded > bytes_.size() - pos_) {
            return std::unexpected(std::string("string runs past its message"));
        }
        const auto body = bytes_.subspan(pos_, *n);
        pos_ += padded;
        if (body.back() != 0) return std::unexpected(std::string("string without its NUL"));
        const auto text = body.first(body.size() - 1);
        // With a NUL inside, code that treats the text as a C string would see a shorter name than
        // the one compared here.
        if (std::memchr(text.data(), 0, text.size()) != nullptr) {
            return std::unexpected(std::string("string with a NUL inside"));
        }
        // Checked once here, so that names and reasons copied into error texts and events are
        // valid UTF-8.
        if (!core::text::is_utf8(text)) return std::unexpected(std::string("string is not UTF-8"));
        return std::string(reinterpret_cast<const char*>(text.data()), text.size());
    }

private:
    // Arguments are 4-aligned at most, so every read copies rather than casts.
    template <typename T>
    std::expected<T, std::string> scalar() {
        T v{};
        if (bytes_.size() - pos_ < sizeof v) return std::unexpected(std::string("message truncated"));
        // Values are taken in the host's byte order, which both ends share because the socket is a
        // local Unix one.
        std::memcpy(&v, bytes_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

Protocol::Protocol(std::string client_name) : client_name_(std::move(client_name)) {
    // Object 0 is the only one known at the start, so a message to another id before the server
    // has introduced it fails in dispatch.
    objects_.emplace(0, Interface::Handshake);
}

void Protocol::feed(std::span<const std::uint8_t> bytes) {
    // Parsed bytes are dropped here and not after each message, so the buffer stays put while
    // drain() runs and the views it gives to Args remain valid.
    if (in_pos_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
        in_pos_ = 0;
    }
    in_.insert(in_.end(), bytes.begin(), bytes.end());
}

// Takes ownership, so an unclaimed descriptor is closed with the queue. It has to be pushed before
// the drain() that parses the message it belongs to.
void Protocol::push_fd(int fd) { fds_.emplace_back(fd); }

void Protocol::fail(std::string why) {
    // The first error is kept for good: drain() and bind() return it from then on. Unclaimed
    // descriptors are closed below.
    if (!error_) error_ = std::move(why);
    fds_.clear();
    in_.clear();
    in_pos_ = 0;
}

// Parses every complete message in the buffer and returns the events in wire order. On an error,
// the events already gathered in this call are dropped, since the result holds either events or
// the error.
std::expected<std::vector<Event>, std::string> Protocol::drain() {
    std::vector<Event> events;
    while (!error_) {
        const std::size_t avail = in_.size() - in_pos_;
        if (avail < k_header_size) break;
        const std::uint8_t* h = in_.data() + in_pos_;
        std::uint64_t id = 0;
        std::uint32_t length = 0;
        std::uint32_t opcode = 0;
        // The header is 8 bytes of object id, 4 of total length and 4 of opcode. They are copied
        // because the buffer position need not be aligned for a 64-bit read.
        std::memcpy(&id, h, 8);
        std::memcpy(&length, h + 8, 4);
        std::memcpy(&opcode, h + 12, 4);
        // The length includes the header. A smaller value would wrap the argument size computed
        // below, and a length of 0 would leave the loop on the same bytes forever.
        if (length < k_header_size) {
            fail(fmt::format("message length {} below {}", length, k_header_size));
            break;
        }
        // Tested before waiting for the body, so an oversized length fails at once and does not
        // make the buffer grow towards it.
        if (length > k_max_message) {
            fail(fmt::format("message length {} over {}", length, k_max_message));
            break;
        }
        if (length % 4 != 0) {
            fail(fmt::format("message length {} not a multiple of 4", length));
            break;
        }
        // The body is still incomplete. The position has not moved, so the same header is parsed
        // again after the next feed().
        if (avail < length) break;
        Args args(std::span<const std::uint8_t>(h + k_header_size, length - k_header_size));
        // Moves by the announced length, not by what the handler reads, so unread trailing
        // arguments cannot shift the start of the next message.
        in_pos_ += length;
        // A message to an object already destroyed is skipped unread, while an id that was never
        // registered is an error in dispatch.
        if (destroyed_.contains(id)) continue;
        auto r = dispatch(id, opcode, args);
        if (!r) {
            fail(std::move(r.error()));
            break;
        }
        // Handlers return an empty optional for messages that change the parser's state and have
        // nothing to report.
        if (*r) events.push_back(std::move(**r));
    }
    // A descriptor may arrive ahead of a message that is still incomplete, so it is refused only
    // when no bytes are left that could claim it.
    if (!error_ && in_pos_ == in_.size() && !fds_.empty()) fail("descriptor without a message that takes it");
    // While a message is incomplete, descriptors can pile up; this bounds how many stay open
    // between calls.
    if (!error_ && fds_.size() > k_max_pending_fds) fail("too many descriptors ahead of their message");
    if (error_) return std::unexpected(*error_);
    if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    }
    return events;
}

std::expected<std::optional<Event>, std::string> Protocol::dispatch(std::uint64_t id, std::uint32_t opcode, Args& a) {
    const auto it = objects_.find(id);
    if (it == objects_.end()) return std::unexpected(fmt::format("unknown object id {:#x}", id));
    // Copied out because a handler may erase this very entry. The kind decides what an opcode
    // means: 1 is a name on a seat but a motion on a pointer.
    const Interface kind = it->second;
    switch (kind) {
        case Interface::Handshake:
            return on_handshake(opcode, a);
        case Interface::Connection:
            return on_connection(opcode, a);
        case Interface::Seat:
            return on_seat(id, opcode, a);
        case Interface::Device: {
            if (opcode == 0) {
                if (auto serial = a.u32(); !serial) return std::unexpected(serial.error());
                // Retires the device's own id only. Its capability objects stay registered until
                // their own destroyed events arrive.
                destroy(id);
                return std::optional<Event>(event::Ignored{"device destroyed"});
            }
            if (opcode == 5) {
                auto child = a.u64();
                if (!child) return std::unexpected(child.error());
                auto name = a.string();
                if (!name) return std::unexpected(name.error());
                auto version = a.u32();
                if (!version) return std::unexpected(version.error());
                const auto sub = interface_named(*name);
                if (!sub) return std::unexpected(fmt::format("device interface {} was not announced", *name));
                // Registers the child after all its arguments were read, so a truncated message
                // leaves no half-made object behind.
                if (auto ok = adopt(*child, *sub, *version); !ok) return std::unexpected(ok.error());
                return std::optional<Event>(event::Ignored{"device interface"});
            }
            return on_device(opcode, a);
        }
        case Interface::Callback:
            if (opcode != 0) break;
            if (auto data = a.u64(); !data) return std::unexpected(data.error());
            destroy(id);
            return std::optional<Event>();
        case Interface::Pingpong:
            break;  // no events
        default: {
            if (opcode == 0) {  // destroyed(serial) on every capability object
                if (auto serial = a.u32(); !serial) return std::unexpected(serial.error());
                destroy(id);
                return std::optional<Event>();
            }
            return on_sub_object(kind, opcode, a);
        }
    }
    return std::unexpected(fmt::format("opcode {} unknown on object {:#x}", opcode, id));
}

std::expected<std::optional<Event>, std::string> Protocol::on_handshake(std::uint32_t opcode, Args& a) {
    switch (opcode) {
        case 0: {
            auto version = a.u32();
            if (!version) return std::unexpected(version.error());
            // Higher versions are accepted, because the reply is version 1 either way.
            if (*version < 1) return std::unexpected(fmt::format("server handshake version {}", *version));
            // send_handshake sets this flag, so the reply is queued once.
            if (handshake_sent_) return std::unexpected(std::string("second handshake_version"));
            send_handshake(*version);
            return std::optional<Event>();
        }
        case 1: {
            auto name = a.string();
            if (!name) return std::unexpected(name.error());
            auto version = a.u32();
            if (!version) return std::unexpected(version.error());
            // Recorded without judgement: a name this client does not use is no error, and the
            // last version given for a name stands.
            server_versions_[*name] = *version;
            return std::optional<Event>();
        }
        case 2: {
            // A connection is accepted only after this client's own handshake messages have been
            // queued.
            if (!handshake_sent_) return std::unexpected(std::string("connection before handshake_version"));
            auto serial = a.u32();
            if (!serial) return std::unexpected(serial.error());
            auto id = a.u64();
            if (!id) return std::unexpected(id.error());
            auto version = a.u32();
            if (!version) return std::unexpected(version.error());
            if (auto ok = adopt(*id, Interface::Connection, *version); !ok) return std::unexpected(ok.error());
            connection_id_ = *id;
            // Object 0 is gone once the connection exists.
            destroy(0);
            return std::optional<Event>();
        }
        default:
            return std::unexpected(fmt::format("opcode {} unknown on the handshake", opcode));
    }
}

std::expected<std::optional<Event>, std::string> Protocol::on_connection(std::uint32_t opcode, Args& a) {
    switch (opcode) {
        case 0: {
            auto serial = a.u32();
            if (!serial) return std::unexpected(serial.error());
            auto reason = a.u32();
            if (!reason) return std::unexpected(reason.error());
            // The one string that may be null: a disconnect without an explanation yields an empty
            // text.
            auto why = a.string(true);
            if (!why) return std::unexpected(why.error());
            // Reports the end but closes nothing; messages behind this one in the buffer are still
            // parsed.
            return std::optional<Event>(event::Disconnected{*reason, std::move(*why)});
        }
        case 1: {
            auto id = a.u64();
            if (!id) return std::unexpected(id.error());
            auto version = a.u32();
            if (!version) return std::unexpected(version.error());
            if (auto ok = adopt(*id, Interface::Seat, *version); !ok) return std::unexpected(ok.error());
            // Not reported yet: SeatAdded follows from on_seat at "done", when the capabilities
            // are complete.
            seats_.emplace(*id, Seat{});
            return std::optional<Event>();
        }
        case 2: {
            auto serial = a.u32();
            if (!serial) return std::unexpected(serial.error());
            auto id = a.u64();
            if (!id) return std::unexpected(id.error());
            return std::optional<Event>(event::Ignored{"invalid object"});
        }
        case 3: {
            auto id = a.u64();
            if (!id) return std::unexpected(id.error());
            auto version = a.u32();
            if (!version) return std::unexpected(version.error());
            // The id is registered although it is dropped again below, so that it passes the same
            // range, reuse and version checks as other server ids.
            if (auto ok = adopt(*id, Interface::Pingpong, *version); !ok) return std::unexpected(ok.error());
            // The answer is one u64 of 0 and is only queued. The caller must flush() after reading
            // even when no event came back, or the server never gets its pong.
            put_header(*id, 0, 8);
            put_u64(0);
            // Answered: the pingpong object is gone for both sides.
            destroy(*id);
            return std::optional<Event>();
        }
        default:
            return std::unexpected(fmt::format("opcode {} unknown on the connection", opcode));
    }
}

std::expected<std::optional<Event>, std::string> Protocol::on_seat(std::uint64_t id, std::uint32_t opcode, Args& a) {
    // on_connection made this entry together with the object, so the lookup finds it and does not
    // create one.
    auto& seat = seats_[id];
    switch (opcode) {
        case 0: {
            if (auto serial = a.u32(); !serial) return std::unexpected(serial.error());
            // Ends the reference taken above, so `seat` must not be touched after this line.
            seats_.erase(id);
            destroy(id);
            return std::optional<Event>(event::Ignored{"seat destroyed"});
        }
        case 1: {
            if (auto name = a.string(); !name) return std::unexpected(name.error());
            return std::optional<Event>();
        }
        case 2: {
            auto mask = a.u64();
            if (!mask) return std::unexpected(mask.error());
            auto name = a.string();
            if (!name) return std::unexpected(name.error());
            if (seat.done) return std::unexpected(std::string("seat capability after done"));
            // The server chooses each seat's bits, so a mask for bind() has to be combined from
            // these values: names sent with 0x1 and 0x8 are bound together as 0x9.
            seat.capabilities[*name] = *mask;
            return std::optional<Event>();
        }
        case 3: {
            if (seat.done) return std::unexpected(std::string("second seat done"));
            // From here on the set is frozen, which keeps the capabilities copied into SeatAdded
            // complete.
            seat.done = true;
            return std::optional<Event>(event::SeatAdded{id, seat.capabilities});
        }
        case 4: {
            auto device = a.u64();
            if (!device) return std::unexpected(device.error());
            auto version = a.u32();
            if (!version) return std::unexpected(version.error());
            if (auto ok = adopt(*device, Interface::Device, *version); !ok) return std::unexpected(ok.error());
            return std::optional<Event>(event::Ignored{"device added"});
        }
        default:
            return std::unexpected(fmt::format("opcode {} unknown on a seat", opcode));
    }
}

std::expected<std::optional<Event>, std::string> Protocol::on_device(std::uint32_t opcode, Args& a) {
    // Device events 1..11 (5, interface, is handled by the caller): parsed for their bounds.
    static constexpr const char* names[] = {"",        "device name",     "device type",     "device dimensions",
                                            "region",  "",                "device done",     "device resumed",
                                            "paused",  "start emulating", "stop emulating",  "frame"};
    switch (opcode) {
        case 1:
            if (auto s = a.string(); !s) return std::unexpected(s.error());
            break;
        case 2:
        case 7:
        case 8:
        case 10:
            if (auto v = a.u32(); !v) return std::unexpected(v.error());
            break;
        case 3:
        case 9:
            for (int i = 0; i < 2; ++i) {
                if (auto v = a.u32(); !v) return std::unexpected(v.error());
            }
            break;
        case 4:
            for (int i = 0; i < 4; ++i) {
                if (auto v = a.u32(); !v) return std::unexpected(v.error());
            }
            if (auto v = a.f32(); !v) return std::unexpected(v.error());
            break;
        case 6:
            break;
        case 11:
            if (auto v = a.u32(); !v) return std::unexpected(v.error());
            if (auto v = a.u64(); !v) return std::unexpected(v.error());
            break;
        default:
            return std::unexpected(fmt::format("opcode {} unknown on a device", opcode));
    }
    // Only the opcodes handled above reach this line, so the index stays within the table.
    return std::optional<Event>(event::Ignored{names[opcode]});
}

// Opcode 0 was already taken by dispatch, so the events here start at 1. A break leads to the
// shared error at the end.
std::expected<std::optional<Event>, std::string> Protocol::on_sub_object(Interface kind, std::uint32_t opcode, Args& a) {
    const auto two_f32 = [&]() -> std::expected<std::pair<float, float>, std::string> {
        auto x = a.f32();
        if (!x) return std::unexpected(x.error());
        auto y = a.f32();
        if (!y) return std::unexpected(y.error());
        return std::pair{*x, *y};
    };
    const auto two_u32 = [&]() -> std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> {
        auto x = a.u32();
        if (!x) return std::unexpected(x.error());
        auto y = a.u32();
        if (!y) return std::unexpected(y.error());
        return std::pair{*x, *y};
    };
    switch (kind) {
        case Interface::Pointer:
        case Interface::PointerAbsolute: {
            if (opcode != 1) break;
            auto xy = two_f32();
            if (!xy) return std::unexpected(xy.error());
            // Laid out like relative motion, but these are positions. Passed on as PointerMotion
            // they would be taken for distances.
            if (kind == Interface::PointerAbsolute) return std::optional<Event>(event::Ignored{"absolute motion"});
            return std::optional<Event>(event::PointerMotion{xy->first, xy->second});
        }
        case Interface::Scroll: {
            if (opcode == 1) {
                auto xy = two_f32();
                if (!xy) return std::unexpected(xy.error());
                return std::optional<Event>(event::Scroll{xy->first, xy->second});
            }
            if (opcode == 2) {
                auto x = a.i32();
                if (!x) return std::unexpected(x.error());
                auto y = a.i32();
                if (!y) return std::unexpected(y.error());
                // Kept apart from the float scroll event, because discrete steps are counted in a
                // different unit.
                return std::optional<Event>(event::ScrollDiscrete{*x, *y});
            }
            if (opcode == 3) {
                auto xy = two_u32();
                if (!xy) return std::unexpected(xy.error());
                if (auto cancel = a.u32(); !cancel) return std::unexpected(cancel.error());
                return std::optional<Event>(event::Ignored{"scroll stop"});
            }
            break;
        }
        case Interface::Button: {
            if (opcode != 1) break;
            auto bs = two_u32();
            if (!bs) return std::unexpected(bs.error());
            // Code and state are passed on as sent, without a range check; the same holds for keys
            // below.
            return std::optional<Event>(event::Button{bs->first, bs->second});
        }
        case Interface::Keyboard: {
            if (opcode == 1) {
                auto type_size = two_u32();
                if (!type_size) return std::unexpected(type_size.error());
                // The keymap is not read: the codes are evdev codes either way.
                auto fd = take_fd();
                // Taken from the queue although unused: left there, it would be handed to a later
                // keymap or make drain() fail. It is closed when `fd` goes out of scope.
                if (!fd) return std::unexpected(fd.error());
                return std::optional<Event>(event::Ignored{"keymap"});
            }
            if (opcode == 2) {
                auto ks = two_u32();
                if (!ks) return std::unexpected(ks.error());
                return std::optional<Event>(event::Key{ks->first, ks->second});
            }
            if (opcode == 3) {
                for (int i = 0; i < 5; ++i) {
                    if (auto v = a.u32(); !v) return std::unexpected(v.error());
                }
                return std::optional<Event>(event::Ignored{"modifiers"});
            }
            break;
        }
        case Interface::Touchscreen: {
            if (opcode == 1 || opcode == 2) {
                if (auto id = a.u32(); !id) return std::unexpected(id.error());
                if (auto xy = two_f32(); !xy) return std::unexpected(xy.error());
                return std::optional<Event>(event::Ignored{"touch"});
            }
            if (opcode == 3) {
                if (auto id = a.u32(); !id) return std::unexpected(id.error());
                return std::optional<Event>(event::Ignored{"touch"});
            }
            break;
        }
        default:
            break;
    }
    return std::unexpected(fmt::format("opcode {} unknown on a capability object", opcode));
}

// Every object the server creates is registered through here, so these checks hold for
// connections, seats, devices, capabilities and pings alike.
std::expected<void, std::string> Protocol::adopt(std::uint64_t id, Interface kind, std::uint32_t version) {
    if (id < k_first_server_id) return std::unexpected(fmt::format("server id {:#x} in the client's range", id));
    // Retired ids stay known, so an id cannot come back as another kind of object while drain() is
    // skipping messages to the old one.
    if (objects_.contains(id) || destroyed_.contains(id)) return std::unexpected(fmt::format("id {:#x} reused", id));
    if (version != 1) return std::unexpected(fmt::format("object {:#x} at version {}, not 1", id, version));
    // Retired ids count as well, which bounds the two containers together.
    if (objects_.size() + destroyed_.size() >= k_max_objects) return std::unexpected(std::string("too many objects"));
    objects_.emplace(id, kind);
    return {};
}

void Protocol::destroy(std::uint64_t id) {
    // Only an id that was registered is retired, so a repeated call does nothing.
    if (objects_.erase(id) > 0) destroyed_.insert(id);
}

std::expected<OwnedFd, std::string> Protocol::take_fd() {
    if (fds_.empty()) return std::unexpected(std::string("keymap without its descriptor"));
    // Descriptors are matched to messages by arrival order alone, hence the oldest first.
    OwnedFd fd = std::move(fds_.front());
    fds_.pop_front();
    return fd;
}

// Queues the request; it leaves with the next flush(). A seat that was destroyed is refused, since
// its entry is gone.
std::expected<void, std::string> Protocol::bind(std::uint64_t seat, std::uint64_t capabilities) {
    if (error_) return std::unexpected(*error_);
    if (!seats_.contains(seat)) return std::unexpected(fmt::format("no seat {:#x}", seat));
    put_header(seat, 1, 8);
    put_u64(capabilities);
    return {};
}

void Protocol::put_header(std::uint64_t id, std::uint32_t opcode, std::size_t arg_bytes) {
    put_u64(id);
    // The length counts the header too: a pong with 8 argument bytes is 24 long. `arg_bytes` must
    // equal what the following calls write, or the server loses the message boundaries.
    put_u32(static_cast<std::uint32_t>(k_header_size + arg_bytes));
    put_u32(opcode);
}

void Protocol::put_u32(std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof v);
}

void Protocol::put_u64(std::uint64_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof v);
}

void Protocol::put_string(std::string_view s) {
    put_u32(static_cast<std::uint32_t>(s.size() + 1));
    out_.insert(out_.end(), s.begin(), s.end());
    // Appends the NUL and the padding in one go. "ei_button" has 9 characters: the length field
    // says 10, the body takes 12 bytes, so 3 zeros are added.
    out_.resize(out_.size() + pad4(s.size() + 1) - s.size(), 0);
}

void Protocol::send_handshake(std::uint32_t /*server_version*/) {
    // Version 1 is all this client speaks, whatever the server offers.
    put_header(0, 0, 4);
    put_u32(1);
    put_header(0, 2, 4);
    put_u32(1);  // receiver
    put_header(0, 3, 4 + pad4(client_name_.size() + 1));
    put_string(client_name_);
    for (const auto name : k_announced) {
        // Two 4-byte fields around the padded name: "ei_seat" takes 4 + 8 + 4 = 16 argument bytes.
        put_header(0, 4, 4 + pad4(name.size() + 1) + 4);
        put_string(name);
        put_u32(1);
    }
    // Finishes the client's half of the handshake, so it must stay behind the name, type and
    // interface messages.
    put_header(0, 1, 0);
    handshake_sent_ = true;
}

Connection::Connection(OwnedFd socket, std::string client_name)
    : socket_(std::move(socket)), protocol_(std::move(client_name)) {}

// Does one read per call, so data may remain in the socket and the caller has to come back while
// it is readable.
std::expected<std::vector<Event>, std::string> Connection::read_events() {
    if (ended_) return std::unexpected(std::string("stream ended"));
    std::array<std::uint8_t, k_read_chunk> buf{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * k_max_pending_fds)> control{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    // Descriptors arrive already close-on-exec, leaving no moment in which a child started by
    // another thread could inherit them. MSG_DONTWAIT prevents blocking whatever the socket's own
    // flags are.
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
        // Nothing to read yet is an empty result, not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::vector<Event>{};
        return std::unexpected(errno_text(errno));
    }
    bool fds_seen = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // What follows the control header is a packed array of ints: 8 bytes of payload are two
        // descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // Handed over before the checks below, so the parser owns the descriptors and closes
            // them even when this call fails, and before feed(), so they are queued when their
            // message is parsed.
            protocol_.push_fd(fd);
            fds_seen = true;
        }
    }
    // A lost descriptor would pair the later ones with the wrong messages.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return std::unexpected(std::string("descriptors cut off"));
    // Zero bytes on a stream socket mean that the peer has closed it; later calls fail without
    // reading again.
    if (n == 0) {
        ended_ = true;
        if (fds_seen) return std::unexpected(std::string("descriptor without a message that takes it"));
        return std::unexpected(std::string("stream ended"));
    }
    protocol_.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    return protocol_.drain();
}

std::expected<void, std::string> Connection::flush() {
    auto& out = protocol_.outgoing();
    if (out.size() > k_max_outgoing) return std::unexpected(std::string("write buffer full"));
    std::size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(socket_.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The unsent rest stays queued and the call still succeeds. While outgoing() is not
            // empty, the caller must flush again once the socket is writable.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Saved first, because the erase may change errno.
            const int e = errno;
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
            return std::unexpected(errno_text(e));
        }
        sent += static_cast<std::size_t>(n);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
    return {};
}

// Does not take ownership: after a failure the descriptor is still open and the caller's to close.
std::expected<void, std::string> prepare_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return std::unexpected(errno_text(errno));
    // A stream is needed because the parser cuts messages out of a continuous flow of bytes.
    if (type != SOCK_STREAM) return std::unexpected(errno_text(ENOTSOCK));
    sockaddr_storage addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(errno_text(errno));
    // Keymap descriptors travel as SCM_RIGHTS, which needs a Unix socket.
    if (addr.ss_family != AF_UNIX) return std::unexpected(errno_text(EAFNOSUPPORT));
    const int flags = ::fcntl(fd, F_GETFL);
    // Reads the flags first, so that O_NONBLOCK is added and the others are kept.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace tandemdesk::platform::eis
