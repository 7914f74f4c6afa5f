// The ScreenCast portal conversation over sd-bus, and the restore-token file.
#include "platform/video/portal_screencast.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "core/packet_text.hpp"
#include "platform/portal/portal_request.hpp"

namespace tandemdesk::platform::video {

namespace {

constexpr const char* k_screencast = "org.freedesktop.portal.ScreenCast";
constexpr const char* k_session = "org.freedesktop.portal.Session";
constexpr const char* k_properties = "org.freedesktop.DBus.Properties";

// One bit of the source-type mask: run() tests the portal's offer against it, and select_sources()
// sends it as the whole "types" value, so no other kind of source is asked for.
constexpr std::uint32_t k_virtual_source = 4;
constexpr std::uint32_t k_persist_until_revoked = 2;
constexpr std::size_t k_token_limit = 4096;
// How often a wait on the portal looks at the stop channel.
constexpr auto k_stop_slice = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;
using portal::guarded;
using portal::k_portal_path;
using portal::k_portal_service;
using portal::Options;
using portal::RequestFailure;
using portal::result_of;
using StreamEntry = sdbus::Struct<std::uint32_t, Options>;

// At least 1, because sd-bus takes a timeout of 0 as its own default, and a negative count would
// turn into a huge unsigned one. 250 ms gives 250000; 0 and -5 ms both give 1.
std::uint64_t usec(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(ms).count()));
}

// "2 minutes", "30 seconds", "250 ms": the bound as the user reads it.
std::string duration_text(std::chrono::milliseconds d) {
    // The largest unit that divides evenly wins: 120000 gives "2 minutes", 90000 gives "90
    // seconds", 1500 gives "1500 ms". Zero is divisible by everything, so the `ms > 0` tests send
    // it to "0 ms".
    const auto ms = d.count();
    const auto unit = [](long long n, const char* one, const char* many) {
        return fmt::format("{} {}", n, n == 1 ? one : many);
    };
    if (ms > 0 && ms % 60'000 == 0) return unit(ms / 60'000, "minute", "minutes");
    if (ms > 0 && ms % 1'000 == 0) return unit(ms / 1'000, "second", "seconds");
    return fmt::format("{} ms", ms);
}

// The result is a view into `s`, so the caller's text must outlive it. For " ab\n" first is 1 and
// last is 2, giving two characters; text of nothing but white space gives an empty view.
std::string_view trimmed(std::string_view s) {
    constexpr std::string_view k_space = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(k_space);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(k_space);
    return s.substr(first, last - first + 1);
}

// Why a request gave no results.
struct RequestError {
    // Answer covers a refusal, a malformed Response and a missing session_handle; of these only
    // the refusal carries `code`, which start() uses to tell them apart.
    enum Kind { Call, Answer, TimedOut, Stopped } kind;
    std::string text;
    std::optional<std::uint32_t> code = {};  // the Response's, when it was not success
};

// One portal session, driven by the thread that calls it. run() may be called once per object and
// leaves the session open when it succeeds; the session ends with close_session() or the
// destructor. The options and the stop receiver are held by reference and must outlive the object.
class Conversation {
public:
    Conversation(const PortalOptions& options, HandoffReceiver<bool>& stop) : options_(options), stop_(stop) {}
    // Covers a return or exception that skipped the explicit close. The members still exist while
    // this body runs, so the connection can carry the Close call.
    ~Conversation() { close_session(); }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Steps up to the remote; the error is the text for the reply channel (empty: stopped).
    std::expected<PortalStream, std::string> run(std::uint32_t cursor_mode) {
        // Comes first because the later steps use the connection, proxy and token prefix that
        // open() sets up.
        if (auto opened = open(); !opened) return std::unexpected("no ScreenCast portal: " + opened.error());

        auto types = source_types();
        if (!types) return std::unexpected("portal source types: " + types.error());
        // A bit test, as the portal may offer several types at once: 7 & 4 is 4 and goes on, 3 & 4
        // is 0 and stops. It stands before create_session(), so a desktop without the type leaves
        // no session to close.
        if ((*types & k_virtual_source) == 0) {
            return std::unexpected(
                std::string("this desktop's portal cannot create virtual displays (needs GNOME 44+ or KDE Plasma 6)"));
        }

        if (auto created = create_session(); !created) return std::unexpected(failure("portal session: ", created.error()));

        // Without a usable config folder there is no path; the conversation then goes on with no
        // token to send, and the one it receives is not kept.
        const auto token_path = portal_token_path();
        const auto stored = token_path ? read_portal_token(*token_path) : std::nullopt;

        if (auto selected = select_sources(cursor_mode, stored); !selected) {
            return std::unexpected(failure("portal select_sources: ", selected.error()));
        }

        auto started = start();
        if (!started) {
            // Each kind returns, so the code below can rely on `started` holding results. The
            // empty text for Stopped is the signal that run_portal_thread() replaces with its own
            // wording.
            const auto& e = started.error();
            switch (e.kind) {
                case RequestError::Stopped: return std::unexpected(std::string());
                case RequestError::Call: return std::unexpected("portal start: " + e.text);
                case RequestError::Answer:
                case RequestError::TimedOut: return std::unexpected("screen sharing was refused: " + e.text);
            }
        }

        // The token is kept even when this start goes no further: the permission stands.
        if (auto token = result_of<std::string>(*started, "restore_token"); token && *token && token_path) {
            // Replaces the token read above with the one from this start. A result that is absent
            // or of the wrong type leaves the old file as it is and does not fail the start.
            write_portal_token(*token_path, **token);
        }

        auto streams = result_of<std::vector<StreamEntry>>(*started, "streams");
        // A value of the wrong type brings its own error text; a list that is absent or empty
        // shares the message on the next line.
        if (!streams) return std::unexpected("portal start: " + streams.error());
        if (!*streams || (*streams)->empty()) return std::unexpected(std::string("the portal returned no stream"));
        PortalStream stream;
        // Only the first entry counts, in keeping with select_sources() asking for "multiple" =
        // false. Its first field is the PipeWire node id; the options beside it are not read.
        stream.node_id = std::get<0>((*streams)->front());

        // The last look at the stop channel before a descriptor is opened; open_remote() does not
        // watch for a stop and is bounded only by the call timeout.
        if (stop_requested()) return std::unexpected(std::string());
        auto remote = open_remote();
        if (!remote) return std::unexpected("portal PipeWire remote: " + remote.error());
        stream.remote = rt::UniqueFd(*remote);
        return stream;
    }

    // A value or the sender gone; remembered, as the value is taken.
    bool stop_requested() {
        if (stopped_) return true;
        // A deadline that is already due turns the wait into a poll. What the value says is not
        // looked at: a received false stops the conversation just like true.
        auto out = stop_.wait_until(Clock::now());
        if (out.value || out.end == HandoffEnd::Closed) stopped_ = true;
        return stopped_;
    }
    void wait_for_stop() {
        // Skipped once a stop was seen: its value has been taken from the channel, so another wait
        // could block for a second one that is not coming.
        if (!stopped_) (void)stop_.wait();
        stopped_ = true;
    }

    // Close on the session object; what it answers does not matter.
    void close_session() {
        if (session_.empty() || !connection_) return;
        // Emptied before the call, so a Close that fails is not tried again and a later
        // close_session(), such as the destructor's, returns at once.
        const auto session = std::exchange(session_, std::string());
        (void)guarded([&]() -> std::expected<void, std::string> {
            // The session is an object of its own on the bus, so it needs a proxy for its path;
            // proxy_ is bound to the portal's path. sdbus-c++ reports errors by throwing, and this
            // also runs from the destructor, hence the guarded call.
            auto proxy = sdbus::createProxy(*connection_, k_portal_service, session);
            auto call = proxy->createMethodCall(k_session, "Close");
            (void)proxy->callMethod(call, usec(options_.call_timeout));
            return {};
        });
    }

private:
    std::string failure(const char* prefix, const RequestError& e) const {
        // No prefix here, as "portal session: " alone would no longer be the empty text that means
        // stopped.
        if (e.kind == RequestError::Stopped) return {};
        return prefix + e.text;
    }

    std::expected<void, std::string> open() {
        return guarded([&]() -> std::expected<void, std::string> {
            connection_ = options_.bus_address ? sdbus::createSessionBusConnectionWithAddress(*options_.bus_address)
                                               : sdbus::createSessionBusConnection();
            // The reference form: no event-loop thread, this thread drives the connection.
            proxy_ = sdbus::createProxy(*connection_, k_portal_service, k_portal_path);
            // Set before create_session() draws the first token from tokens_.
            tokens_.prefix = portal::random_prefix();
            return {};
        });
    }

    std::expected<std::uint32_t, std::string> source_types() {
        return guarded([&]() -> std::expected<std::uint32_t, std::string> {
            auto call = proxy_->createMethodCall(k_properties, "Get");
            call << std::string(k_screencast) << std::string("AvailableSourceTypes");
            auto reply = proxy_->callMethod(call, usec(options_.call_timeout));
            sdbus::Variant value;
            reply >> value;
            // Checked before get(), which throws on a variant of another type; this way the error
            // names the type that came.
            if (!value.containsValueOfType<std::uint32_t>()) {
                return std::unexpected(fmt::format("AvailableSourceTypes of type {}, not u", value.peekValueType()));
            }
            return value.get<std::uint32_t>();
        });
    }

    std::expected<void, RequestError> create_session() {
        // Two separate tokens: the first names this call's Request, the second the session that
        // results from it.
        const auto token = tokens_.next();
        const auto session_token = tokens_.next();
        auto results = request("CreateSession", token, options_.call_timeout, [&](sdbus::MethodCall& call) {
            call << Options{{"handle_token", sdbus::Variant(token)}, {"session_handle_token", sdbus::Variant(session_token)}};
        });
        if (!results) return std::unexpected(results.error());
        // The published interface answers a string; an object path is taken as well.
        if (auto as_path = result_of<sdbus::ObjectPath>(*results, "session_handle"); as_path && *as_path) {
            // With session_ set, close_session() has something to close, so a failure in a later
            // step also ends the session.
            session_ = std::string(**as_path);
        } else if (auto as_string = result_of<std::string>(*results, "session_handle"); as_string && *as_string) {
            session_ = **as_string;
        } else {
            return std::unexpected(RequestError{RequestError::Answer, "CreateSession: no session_handle"});
        }
        return {};
    }

    std::expected<void, RequestError> select_sources(std::uint32_t cursor_mode, const std::optional<std::string>& stored) {
        const auto token = tokens_.next();
        auto results = request("SelectSources", token, options_.call_timeout, [&](sdbus::MethodCall& call) {
            Options o{{"handle_token", sdbus::Variant(token)},
                      {"types", sdbus::Variant(k_virtual_source)},
                      {"multiple", sdbus::Variant(false)},
                      {"cursor_mode", sdbus::Variant(cursor_mode)},
                      {"persist_mode", sdbus::Variant(k_persist_until_revoked)}};
            // The key is left out altogether when there is no stored token, and the portal then
            // treats the request as a new one.
            if (stored) o.emplace("restore_token", sdbus::Variant(*stored));
            call << sdbus::ObjectPath(session_) << o;
        });
        if (!results) return std::unexpected(results.error());
        return {};
    }

    std::expected<Options, RequestError> start() {
        const auto token = tokens_.next();
        // The Response waits on a person at a dialog, so it gets start_timeout; the method call
        // itself is still bounded by call_timeout inside request().
        auto results = request("Start", token, options_.start_timeout, [&](sdbus::MethodCall& call) {
            call << sdbus::ObjectPath(session_) << std::string() << Options{{"handle_token", sdbus::Variant(token)}};
        });
        // Drops the method name that request() puts in front, since run() adds "screen sharing was
        // refused: " and the user reads the result, for example "no answer within 2 minutes".
        if (!results && results.error().kind == RequestError::TimedOut) {
            return std::unexpected(
                RequestError{RequestError::TimedOut, "no answer within " + duration_text(options_.start_timeout)});
        }
        // Only a refusal has a code. A malformed Response is also of kind Answer, but passes
        // through with its own text.
        if (!results && results.error().kind == RequestError::Answer && results.error().code) {
            // Worded for the user, who answered a dialog rather than a method.
            const auto code = *results.error().code;
            return std::unexpected(RequestError{RequestError::Answer, code == 1 ? std::string("the dialog was dismissed")
                                                                                : fmt::format("the portal ended the request (response {})", code)});
        }
        return results;
    }

    std::expected<int, std::string> open_remote() {
        return portal::descriptor_call(*proxy_, k_screencast, "OpenPipeWireRemote", session_, usec(options_.call_timeout));
    }

    // Calls a method that answers with a Request and waits, at most `answer_within` and until
    // a stop, for its Response's results.
    std::expected<Options, RequestError> request(const std::string& method, const std::string& token,
                                                 std::chrono::milliseconds answer_within,
                                                 const std::function<void(sdbus::MethodCall&)>& args) {
        // The stop callback runs inside this wait and may take the value from the channel;
        // stop_requested() remembers it, so the later checks in run() and wait_for_stop() still
        // see it.
        auto results = portal::request({.connection = *connection_,
                                        .proxy = *proxy_,
                                        .interface = k_screencast,
                                        .method = method,
                                        .token = token,
                                        .call_timeout_us = usec(options_.call_timeout),
                                        .answer_within = answer_within,
                                        .args = args,
                                        .stop = [this] { return stop_requested(); },
                                        .slice = k_stop_slice},
                                       portal_name_);
        if (results) return std::move(*results);
        auto& failure = results.error();
        // Narrows the five portal failures to four kinds: Malformed and Refused both become
        // Answer, and only Refused hands on its code. Stopped leaves the switch for the return
        // below, without text.
        switch (failure.kind) {
            case RequestFailure::Call: return std::unexpected(RequestError{RequestError::Call, std::move(failure.text)});
            case RequestFailure::Malformed: return std::unexpected(RequestError{RequestError::Answer, std::move(failure.text)});
            case RequestFailure::Refused:
                return std::unexpected(RequestError{RequestError::Answer, std::move(failure.text), failure.code});
            case RequestFailure::TimedOut:
                return std::unexpected(RequestError{RequestError::TimedOut,
                                                    fmt::format("{}: no answer within {}", method, duration_text(answer_within))});
            case RequestFailure::Stopped: break;
        }
        return std::unexpected(RequestError{RequestError::Stopped, {}});
    }

    const PortalOptions& options_;
    HandoffReceiver<bool>& stop_;
    bool stopped_ = false;
    // Declared before proxy_, so it is destroyed after it: the proxy was made from a reference to
    // this connection.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    portal::Tokens tokens_;
    // The unique name that answered our calls: Responses from anyone else are not the portal's.
    std::string portal_name_;
    // The session's object path; empty means there is nothing to close.
    std::string session_;
};

}  // namespace

// Sends one reply, either the stream or an error text, and on success stays on to hold the
// session. `input` is a parameter and outlives `conversation`, which refers to its options and
// stop receiver.
void run_portal_thread(PortalThreadInput input) {
    Conversation conversation(input.options, input.stop);
    auto stream = conversation.run(input.cursor_mode);
    if (!stream) {
        // A session that got no further is closed as well: it may already hold a monitor.
        conversation.close_session();
        (void)input.reply.send(stream.error().empty() ? std::string("screen sharing was stopped") : stream.error());
        return;
    }
    (void)input.reply.send(std::move(*stream));
    // Returning right after the reply would run the destructor and close the session under the
    // stream just handed over. A stop value or the sender going away ends the wait.
    conversation.wait_for_stop();
    conversation.close_session();
}

std::optional<std::filesystem::path> portal_token_path() {
    std::filesystem::path base;
    // An unset, empty or relative value falls back to HOME. With HOME=/home/user the result is
    // /home/user/.config/Tandemdesk/extend-portal-token.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        // A relative home would put the token wherever the program happens to run.
        const char* home = std::getenv("HOME");
        if (!home || !*home || !std::filesystem::path(home).is_absolute()) return std::nullopt;
        base = std::filesystem::path(home) / ".config";
    }
    return base / "Tandemdesk" / "extend-portal-token";
}

std::optional<std::string> read_portal_token(const std::filesystem::path& path) {
    // No following links, and no waiting on a FIFO's writer.
    rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the file read.
    // Directories, devices and FIFOs end here.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size > static_cast<off_t>(k_token_limit)) return std::nullopt;
    // One byte more than the limit, so that a file which grew after fstat() shows itself: 4096
    // bytes read are accepted, 4097 are refused below.
    std::string text(k_token_limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // It grew while we read.
    if (got > k_token_limit) return std::nullopt;
    // Must come before the NUL check: the buffer was filled with zeros, and the unread rest would
    // make any shorter file look broken.
    text.resize(got);
    // A D-Bus string holds neither a NUL nor broken UTF-8.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (text.find('\0') != std::string::npos || !core::text::is_utf8(bytes)) return std::nullopt;
    const auto token = trimmed(text);
    if (token.empty()) return std::nullopt;
    // Copied out, as `token` is a view into the local `text`.
    return std::string(token);
}

// Writes a temporary file and renames it over `path`, so a reader finds either the old token or
// the whole new one. Failures are not reported; the old file then stays in place.
void write_portal_token(const std::filesystem::path& path, const std::string& token) {
    std::error_code ec;
    const auto folder = path.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    std::random_device rd;
    // In the target's own folder, because rename() does not work across file systems. The process
    // id and a random number keep writers apart, as in ".extend-portal-token.1234-0a1b2c3d.tmp".
    const auto temp = (folder.empty() ? std::filesystem::path(".") : folder) /
                      fmt::format(".{}.{}-{:08x}.tmp", path.filename().string(), ::getpid(), rd());
    rt::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    // The mode given to open() is cut by the umask; this sets exactly 0600, readable and writable
    // by the owner alone.
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    std::size_t put = 0;
    while (ok && put < token.size()) {
        const auto n = ::write(fd.get(), token.data() + put, token.size() - put);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too, otherwise the loop could spin without
        // progress.
        if (n <= 0) {
            ok = false;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    // Before the rename, so that after a crash the final name does not stand for contents that had
    // not reached the disk.
    ok = ok && ::fsync(fd.get()) == 0;
    // close() is on the left so that it runs even when an earlier step failed; its own error also
    // stops the rename.
    ok = !fd.close() && ok;
    // After a successful rename the temporary name is gone; on any failure it is removed here.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace tandemdesk::platform::video
