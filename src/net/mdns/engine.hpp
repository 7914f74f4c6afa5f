#pragma once

// The multicast DNS responder and querier without I/O: it is fed received datagrams,
// the interface list and the current time, and hands back datagrams to send and the
// events of its browses. The daemon drives it from its thread; tests drive two of them
// against each other with a fake clock.

#include "net/mdns/dns_message.hpp"
#include "net/mdns/service.hpp"

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tandemdesk::net::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr std::uint16_t k_mdns_port = 5353;

struct Endpoint {
    asio::ip::address address;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One interface the engine speaks on, with the addresses it announces there.
struct LinkInfo {
    int index = 0;
    std::string name;
    std::vector<asio::ip::address_v4> v4;
    std::vector<asio::ip::address_v6> v6;
    friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

struct Outgoing {
    std::vector<std::uint8_t> bytes;
    int interface_index = 0;
    std::optional<Endpoint> unicast;  // none: to the multicast group on that interface
};

using BrowseId = std::uint64_t;

struct BrowseEvent {
    BrowseId browse = 0;
    ServiceEvent event;
};

// Checks a service description; the text says what is wrong.
std::expected<void, std::string> validate_service(const ServiceInfo& info);
// Checks a browsable type such as "_tandemdesk._tcp.local.".
std::expected<void, std::string> validate_service_type(std::string_view type);

class Engine {
public:
    struct Options {
        std::uint16_t port = k_mdns_port;  // the group port; responses from others are ignored
        std::uint64_t seed = 0;            // for the random delays
        std::size_t max_cache_records = 2048;
        std::size_t max_datagram = 1400;  // outgoing size aimed at
    };

    explicit Engine(Options options);

    // The links to speak on; addresses that appear or change are announced there.
    void set_links(std::vector<LinkInfo> links, TimePoint now);
    const std::vector<LinkInfo>& links() const { return links_; }

    std::expected<void, std::string> register_service(ServiceInfo info, TimePoint now);
    BrowseId browse(std::string type, TimePoint now);  // type must be valid
    void stop_browse(BrowseId id);

    // Queues goodbyes (TTL 0) for every registered service and drops them.
    void goodbye_all();

    void receive(std::span<const std::uint8_t> datagram, const Endpoint& source, int interface_index, TimePoint now);
    // Runs whatever is due; call at next_deadline() at the latest.
    void tick(TimePoint now);
    std::optional<TimePoint> next_deadline() const;

    std::vector<Outgoing> take_outgoing();
    std::vector<BrowseEvent> take_events();

private:
    struct Registered {
        ServiceInfo info;
        std::string fullname;
        std::string type_key, fullname_key, host_key;
    };

    struct Announcement {
        TimePoint at;
        int remaining = 0;
        std::chrono::milliseconds next_gap{1000};
        std::string fullname_key;  // empty: address records of every host only
        int interface_index = 0;   // 0: every link
    };

    struct PendingResponse {
        TimePoint at;
        int interface_index = 0;
        std::optional<Endpoint> unicast;
        bool legacy = false;
        std::uint16_t id = 0;
        std::vector<dns::Question> questions;  // echoed for legacy unicast
        std::vector<dns::Record> answers;
        std::vector<dns::Record> additionals;
    };

    struct CacheEntry {
        dns::Record record;
        TimePoint received;
        TimePoint expires;
        std::uint32_t original_ttl = 0;
        int refresh_step = 0;  // queries sent at 80/85/90/95 % of the TTL
        TimePoint next_refresh;
        std::string target_key;  // PTR and SRV: the lower-cased target
    };

    struct Instance {
        std::string fullname;  // as received
        std::string host_key;  // SRV target, once known
        std::optional<ResolvedService> last_resolved;
        TimePoint next_query;
        std::chrono::milliseconds query_gap{1000};
    };

    struct Browse {
        std::string type;
        std::string type_key;
        TimePoint next_query;
        std::chrono::milliseconds query_gap{1000};
        bool fresh = true;  // not yet matched against the cache
        std::map<std::string, Instance> instances;  // by lower-cased full name
    };

    // Records of one registered service for a link (addresses of that link).
    std::vector<dns::Record> service_records(const Registered& r, const LinkInfo& link, bool goodbye) const;
    std::vector<dns::Record> address_records(const std::string& host, std::uint32_t ttl, const LinkInfo& link) const;
    const LinkInfo* link_by_index(int index) const;

    void handle_query(const dns::Message& m, const Endpoint& source, int interface_index, TimePoint now);
    void handle_response(const dns::Message& m, TimePoint now);
    void answer_question(const dns::Question& q, const LinkInfo& link, std::vector<dns::Record>& answers,
                         std::vector<dns::Record>& additionals) const;

    void add_to_cache(const dns::Record& rec, TimePoint now);
    bool cache_wanted(const dns::Record& rec) const;
    void expire_cache(TimePoint now);
    std::vector<const CacheEntry*> cached(const std::string& key, std::uint16_t rtype) const;

    void update_browses(TimePoint now);
    std::optional<ResolvedService> resolve(const Browse& b, const std::string& fullname_key,
                                           const std::string& fullname, std::string& host_key) const;
    void emit(BrowseId id, ServiceEvent ev);

    void send_queries(TimePoint now);
    void send_message(dns::Message m, int interface_index, const std::optional<Endpoint>& unicast);
    void send_records(std::vector<dns::Record> answers, std::vector<dns::Record> additionals, int interface_index,
                      const std::optional<Endpoint>& unicast, bool legacy, std::uint16_t id,
                      std::vector<dns::Question> questions, bool rate_limited, TimePoint now);
    void run_announcements(TimePoint now);
    void run_pending(TimePoint now);

    Options options_;
    std::mt19937_64 rng_;
    std::vector<LinkInfo> links_;
    std::map<std::string, Registered> services_;  // by lower-cased full name
    std::vector<Announcement> announcements_;
    std::vector<PendingResponse> pending_;
    // Last multicast of a record per link, to keep to one per second.
    std::map<std::pair<int, std::string>, TimePoint> last_multicast_;
    std::multimap<std::pair<std::string, std::uint16_t>, CacheEntry> cache_;
    std::map<std::string, int> srv_targets_;  // host keys named by cached SRV records
    std::set<std::string> dirty_;             // owner names changed since update_browses
    std::map<BrowseId, Browse> browses_;
    BrowseId next_browse_ = 1;
    std::vector<Outgoing> outgoing_;
    std::vector<BrowseEvent> events_;
};

}  // namespace tandemdesk::net::mdns
