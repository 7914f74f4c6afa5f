// The multicast DNS engine without I/O: answers, announcements, the cache and browses.
#include "net/mdns/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tandemdesk::net::mdns {

namespace {

using namespace std::chrono_literals;

// Questions for this name ask which service types exist. answer_question replies with a PTR to the
// type of each registered service, not to its instances.
constexpr std::string_view k_service_enum = "_services._dns-sd._udp.local.";
// With a first gap of 1000 ms that run_announcements doubles, three rounds go out at about 0, 1
// and 3 seconds.
constexpr int k_announce_count = 3;
// Ceilings for the doubling query gaps in send_queries: a browse slows to one PTR question an
// hour, an unresolved instance to one round of questions a minute.
constexpr auto k_max_browse_gap = std::chrono::milliseconds(3600s);
constexpr auto k_max_resolve_gap = std::chrono::milliseconds(60s);
// Ceiling, in seconds, on the lifetimes given to queriers that don't send from the mDNS port;
// send_records applies it.
constexpr std::uint32_t k_legacy_ttl = 10;
constexpr std::size_t k_max_questions_per_query = 16;
// Once this many responses are waiting, handle_query drops further queries, so a burst of
// questions can't grow the queue without limit.
constexpr std::size_t k_max_pending = 256;

bool is_address(std::uint16_t t) { return t == dns::type::A || t == dns::type::AAAA; }

bool type_matches(std::uint16_t qtype, std::uint16_t rtype) { return qtype == rtype || qtype == dns::type::ANY; }

// Rounds down to whole seconds, so 1.9 s left gives 1. The early return matters because a negative
// difference would wrap to a huge unsigned value.
std::uint32_t remaining_ttl(TimePoint expires, TimePoint now) {
    if (expires <= now) return 0;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(expires - now).count());
}

// Identity of a record for rate limiting: name, type and data, not TTL.
std::string record_identity(const dns::Record& rec) {
    // The fields that may differ between two sendings of the same record are levelled before
    // encoding: the name's case, the TTL and the cache-flush bit. The wire bytes then serve as a
    // map key for last_multicast_.
    dns::Record copy = rec;
    copy.name = dns::name_key(rec.name);
    copy.ttl = 0;
    copy.cache_flush = false;
    dns::Message m;
    m.answers.push_back(std::move(copy));
    auto bytes = dns::encode_message(m);
    // A record that can't be encoded yields an empty key.
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
}

// Compares with same_record, so the first copy wins and a later one with another TTL or
// cache-flush bit is dropped. The scan is linear, which suits the short lists built per message.
void push_unique(std::vector<dns::Record>& list, dns::Record rec) {
    for (const auto& r : list) {
        if (dns::same_record(r, rec)) return;
    }
    list.push_back(std::move(rec));
}

// The instance label of "<instance>.<type>", or none when the name is not of that shape.
std::optional<std::string> instance_label(std::string_view fullname, std::string_view type) {
    // Works on labels, not on text, because an instance name may hold escaped dots.
    // "Office._ipp._tcp.local." against "_ipp._tcp.local." has 4 labels to 3 and the last three
    // agree, so the result is "Office", raw and without escapes.
    auto labels = dns::split_name(fullname);
    auto type_labels = dns::split_name(type);
    if (!labels || !type_labels || labels->size() != type_labels->size() + 1) return std::nullopt;
    std::vector<std::string> rest(labels->begin() + 1, labels->end());
    if (!dns::names_equal(dns::join_labels(rest), dns::join_labels(*type_labels))) return std::nullopt;
    return (*labels)[0];
}

// The cache relies on each record holding the data of its type.
bool data_fits_type(const dns::Record& rec) {
    // resolve and update_browses call std::get on cached data, which throws when the variant holds
    // another alternative. Checking here, before anything is cached, keeps that from happening.
    // Types without a case are refused, so NSEC records never enter the cache.
    switch (rec.rtype) {
        case dns::type::A: return std::holds_alternative<asio::ip::address_v4>(rec.data);
        case dns::type::AAAA: return std::holds_alternative<asio::ip::address_v6>(rec.data);
        case dns::type::PTR: return std::holds_alternative<dns::PtrData>(rec.data);
        case dns::type::SRV: return std::holds_alternative<dns::SrvData>(rec.data);
        case dns::type::TXT: return std::holds_alternative<dns::TxtData>(rec.data);
        default: return false;
    }
}

bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

// --- validation ----------------------------------------------------------------------

std::expected<void, std::string> validate_service_type(std::string_view type) {
    auto labels = dns::split_name(type);
    if (!labels) return std::unexpected(fmt::format("invalid service type \"{}\": {}", type, labels.error()));
    const auto& l = *labels;
    auto lower_eq = [](const std::string& a, std::string_view b) { return dns::names_equal(a, b); };
    // Exactly three labels, the first an underscore and at least one more byte. "_http._tcp.local"
    // passes with or without the final dot and in any case, while a longer name such as
    // "_x._sub._http._tcp.local." is refused.
    if (l.size() != 3 || l[0].size() < 2 || l[0][0] != '_' || !(lower_eq(l[1], "_tcp") || lower_eq(l[1], "_udp")) ||
        !lower_eq(l[2], "local"))
        return std::unexpected(fmt::format("invalid service type \"{}\": expected \"_name._tcp.local.\"", type));
    return {};
}

// register_service relies on these checks: records built from a service that passes are meant to
// be encodable, so send_message can drop encoding failures silently.
std::expected<void, std::string> validate_service(const ServiceInfo& info) {
    if (auto t = validate_service_type(info.type); !t) return t;
    if (info.instance.empty() || info.instance.size() > dns::k_max_label)
        return std::unexpected(fmt::format("invalid instance name \"{}\": 1 to 63 bytes", info.instance));
    // Checks the combined name as well, since an instance label within its own limit can still
    // push the full name over the limit for names.
    if (auto full = dns::split_name(info.fullname()); !full)
        return std::unexpected(fmt::format("invalid instance name \"{}\": {}", info.instance, full.error()));
    auto host = dns::split_name(info.host);
    // Two labels at least, so that "local." alone isn't taken as a host.
    if (!host || host->size() < 2 || !dns::names_equal(host->back(), "local"))
        return std::unexpected(fmt::format("invalid host name \"{}\": expected \"<name>.local.\"", info.host));
    std::size_t total = 0;
    for (const auto& [k, v] : info.txt) {
        // A "=" in the key would move the split point when a receiver separates key and value at
        // the first "=".
        if (k.empty() || k.find('=') != std::string::npos || !printable_ascii(k))
            return std::unexpected(fmt::format("invalid TXT key \"{}\"", k));
        // Counts the string as service_records builds it, key, "=" and value; the limit is what a
        // one-byte length can express. For "path" and "/index" that is 4 + 1 + 6 = 11, and the
        // length byte makes it 12 in the total.
        const std::size_t len = k.size() + 1 + v.size();
        if (len > 255) return std::unexpected(fmt::format("TXT property \"{}\" longer than 255 bytes", k));
        total += len + 1;
    }
    if (total > 1300) return std::unexpected(std::string("TXT properties longer than 1300 bytes"));
    // A TTL of 0 on the wire means goodbye, so a service announced with it would withdraw itself.
    if (info.host_ttl == 0 || info.other_ttl == 0) return std::unexpected(std::string("times to live must not be 0"));
    return {};
}

// --- engine --------------------------------------------------------------------------

Engine::Engine(Options options) : options_(options), rng_(options.seed) {}

const LinkInfo* Engine::link_by_index(int index) const {
    for (const auto& l : links_) {
        if (l.index == index) return &l;
    }
    return nullptr;
}

// The loop compares with the old links_, so the list may be replaced only after it. A link whose
// addresses are unchanged is skipped and isn't announced again.
void Engine::set_links(std::vector<LinkInfo> links, TimePoint now) {
    for (const auto& link : links) {
        const LinkInfo* old = link_by_index(link.index);
        if (old && old->v4 == link.v4 && old->v6 == link.v6) continue;
        // A new link, or its addresses changed: announce everything there again; the
        // cache-flush bit makes peers drop the old addresses.
        if (!services_.empty())
            announcements_.push_back(Announcement{now, k_announce_count, 1000ms, {}, link.index});
        // Forgets what was recently multicast on this link; otherwise the one-per-second rule
        // could hold back answers there just after the change.
        std::erase_if(last_multicast_, [&](const auto& kv) { return kv.first.first == link.index; });
    }
    links_ = std::move(links);
    // Announcements for links that are gone are dropped. Index 0 stands for all links and stays.
    std::erase_if(announcements_, [&](const Announcement& a) {
        return a.interface_index != 0 && link_by_index(a.interface_index) == nullptr;
    });
}

// Only queues the announcement: the first one is sent by the next tick. A second service whose
// full name differs only in case is refused, because the map is keyed by name_key.
std::expected<void, std::string> Engine::register_service(ServiceInfo info, TimePoint now) {
    if (auto v = validate_service(info); !v) return v;
    Registered r;
    // The names are taken from info before it is moved into the entry below.
    r.fullname = info.fullname();
    r.fullname_key = dns::name_key(r.fullname);
    r.type_key = dns::name_key(info.type);
    r.host_key = dns::name_key(info.host);
    if (services_.contains(r.fullname_key))
        return std::unexpected(fmt::format("service \"{}\" is already registered", r.fullname));
    r.info = std::move(info);
    // back() is valid here because validation has refused empty types and hosts. The final dot
    // gives the records a uniform spelling.
    if (r.info.type.back() != '.') r.info.type.push_back('.');
    if (r.info.host.back() != '.') r.info.host.push_back('.');
    // A copy is needed for both the map key and the announcement, since r is moved from on the
    // next line.
    std::string key = r.fullname_key;
    services_.emplace(key, std::move(r));
    announcements_.push_back(Announcement{now, k_announce_count, 1000ms, key, 0});
    return {};
}

BrowseId Engine::browse(std::string type, TimePoint now) {
    BrowseId id = next_browse_++;
    Browse b;
    if (type.empty() || type.back() != '.') type.push_back('.');
    b.type = type;
    b.type_key = dns::name_key(type);
    b.next_query = now;
    browses_.emplace(id, std::move(b));
    // Queued before update_browses runs, so the caller sees SearchStarted ahead of any
    // ServiceFound that the cache can already supply. The first question goes out with the next
    // tick, as next_query is now.
    emit(id, SearchStarted{type});
    update_browses(now);
    return id;
}

// No event is queued for the instances that were found, and cached records stay until expire_cache
// removes them.
void Engine::stop_browse(BrowseId id) { browses_.erase(id); }

// Returns the addresses of one link only, so peers are told the addresses that belong to the
// network they are on. The cache-flush bit is set because the host owns these records alone.
std::vector<dns::Record> Engine::address_records(const std::string& host, std::uint32_t ttl,
                                                 const LinkInfo& link) const {
    std::vector<dns::Record> out;
    for (const auto& a : link.v4) out.push_back(dns::Record{host, dns::type::A, dns::k_class_in, true, ttl, a});
    for (const auto& a : link.v6) out.push_back(dns::Record{host, dns::type::AAAA, dns::k_class_in, true, ttl, a});
    return out;
}

// The order is fixed: PTR, SRV, TXT, then addresses. answer_question picks them by position, so a
// new record type must go at the end with that code adjusted. A goodbye is the same set with every
// TTL at 0.
std::vector<dns::Record> Engine::service_records(const Registered& r, const LinkInfo& link, bool goodbye) const {
    const std::uint32_t other = goodbye ? 0 : r.info.other_ttl;
    const std::uint32_t host = goodbye ? 0 : r.info.host_ttl;
    std::vector<dns::Record> out;
    // The PTR goes without the cache-flush bit because its name is the service type, shared with
    // other responders; flushing would make peers drop their instances too.
    out.push_back(dns::Record{r.info.type, dns::type::PTR, dns::k_class_in, false, other, dns::PtrData{r.fullname}});
    out.push_back(dns::Record{r.fullname, dns::type::SRV, dns::k_class_in, true, other,
                              dns::SrvData{r.info.priority, r.info.weight, r.info.port, r.info.host}});
    dns::TxtData txt;
    for (const auto& [k, v] : r.info.txt) txt.strings.push_back(k + "=" + v);
    out.push_back(dns::Record{r.fullname, dns::type::TXT, dns::k_class_in, true, other, std::move(txt)});
    for (auto& a : address_records(r.info.host, host, link)) out.push_back(std::move(a));
    return out;
}

// Queues the goodbyes in outgoing_ and forgets all services, so the caller still has to collect
// them with take_outgoing before shutting down.
void Engine::goodbye_all() {
    for (const auto& link : links_) {
        std::vector<dns::Record> records;
        for (const auto& [key, r] : services_) {
            // Services on the same host yield the same address records; push_unique keeps one copy
            // of each.
            for (auto& rec : service_records(r, link, true)) push_unique(records, std::move(rec));
        }
        if (records.empty()) continue;
        dns::Message m;
        m.flags = dns::k_flag_response | dns::k_flag_authoritative;
        m.answers = std::move(records);
        send_message(std::move(m), link.index, std::nullopt);
    }
    services_.clear();
    announcements_.clear();
    // Answers still waiting out their delay would advertise the services again after the goodbye.
    pending_.clear();
}

// --- receiving -----------------------------------------------------------------------

void Engine::receive(std::span<const std::uint8_t> datagram, const Endpoint& source, int interface_index,
                     TimePoint now) {
    auto m = dns::parse_message(datagram);
    if (!m) return;  // malformed: ignored
    if (m->opcode() != 0 || m->rcode() != 0) return;
    if (m->is_response()) {
        // Responses must come from the mDNS port (a spoofing guard the protocol asks for).
        if (source.port != options_.port) return;
        handle_response(*m, now);
    } else {
        handle_query(*m, source, interface_index, now);
    }
}

// Appends to the lists and never clears them, so one pair can gather the answers to several
// questions. It neither filters known answers nor looks at rate limits; handle_query and
// send_records do that.
void Engine::answer_question(const dns::Question& q, const LinkInfo& link, std::vector<dns::Record>& answers,
                             std::vector<dns::Record>& additionals) const {
    if (q.qclass != dns::k_class_in && q.qclass != dns::k_class_any) return;
    const std::string qkey = dns::name_key(q.name);
    for (const auto& [key, r] : services_) {
        auto records = service_records(r, link, false);
        // records: PTR, SRV, TXT, addresses...
        const auto& ptr = records[0];
        const auto& srv = records[1];
        const auto& txt = records[2];
        // Everything after the first three records is an address, and the range is empty on a link
        // without any.
        std::vector<dns::Record> addrs(records.begin() + 3, records.end());
        // Says which address types the host has, so queriers stop asking for others.
        dns::NsecData nsec_types{r.info.host, {dns::type::A}};
        if (!link.v6.empty()) nsec_types.types.push_back(dns::type::AAAA);
        const dns::Record nsec{r.info.host, dns::type::NSEC, dns::k_class_in, true, r.info.host_ttl, nsec_types};
        auto add_host = [&] {
            for (const auto& a : addrs) push_unique(additionals, a);
            push_unique(additionals, nsec);
        };
        // The additionals spare the querier further rounds: with SRV, TXT and addresses it can
        // resolve the instance from this one reply.
        if (qkey == r.type_key && type_matches(q.qtype, dns::type::PTR)) {
            push_unique(answers, ptr);
            push_unique(additionals, srv);
            push_unique(additionals, txt);
            add_host();
        }
        if (qkey == dns::name_key(k_service_enum) && type_matches(q.qtype, dns::type::PTR)) {
            // Two services of the same type produce the same record here, and push_unique leaves
            // one.
            push_unique(answers, dns::Record{std::string(k_service_enum), dns::type::PTR, dns::k_class_in, false,
                                             r.info.other_ttl, dns::PtrData{r.info.type}});
        }
        if (qkey == r.fullname_key) {
            if (type_matches(q.qtype, dns::type::SRV)) {
                push_unique(answers, srv);
                add_host();
            }
            if (type_matches(q.qtype, dns::type::TXT)) push_unique(answers, txt);
        }
        if (qkey == r.host_key) {
            for (const auto& a : addrs) {
                // Asked for A, the host's A records become answers and its AAAA records
                // additionals, and the other way round. For ANY all of them are answers.
                if (type_matches(q.qtype, a.rtype))
                    push_unique(answers, a);
                else if (q.qtype == dns::type::A || q.qtype == dns::type::AAAA)
                    push_unique(additionals, a);
            }
            // With no IPv6 address there is nothing to answer an AAAA question, so the NSEC record
            // becomes the answer and says that none exists. Otherwise it only accompanies the
            // addresses.
            if (q.qtype == dns::type::AAAA && link.v6.empty())
                push_unique(answers, nsec);
            else if (q.qtype == dns::type::A || q.qtype == dns::type::AAAA || q.qtype == dns::type::ANY)
                push_unique(additionals, nsec);
        }
    }
}

void Engine::handle_query(const dns::Message& m, const Endpoint& source, int interface_index, TimePoint now) {
    const LinkInfo* link = link_by_index(interface_index);
    if (!link || services_.empty()) return;
    // A querier on another port is a plain DNS resolver. It gets a unicast reply that repeats its
    // id and questions, with short TTLs and no cache-flush bits.
    const bool legacy = source.port != options_.port;

    std::vector<dns::Record> mc_answers, mc_additionals, uc_answers, uc_additionals;
    // One query can ask for both kinds of reply, so multicast and unicast answers are gathered
    // apart.
    for (const auto& q : m.questions) {
        const bool unicast = legacy || q.unicast_response;
        answer_question(q, *link, unicast ? uc_answers : mc_answers, unicast ? uc_additionals : mc_additionals);
    }
    // Known-answer suppression: the querier already holds these with at least half
    // their lifetime left.
    auto known = [&](const dns::Record& ours) {
        // For a legacy querier the answer section is ignored and everything asked for is sent.
        if (legacy) return false;
        return std::any_of(m.answers.begin(), m.answers.end(), [&](const dns::Record& k) {
            // With our TTL at 120, a known copy with 60 or more suppresses the record and one with
            // 59 doesn't. That way a record about to run out at the querier is still renewed.
            return dns::same_record(k, ours) && k.ttl >= ours.ttl / 2;
        });
    };
    for (auto* list : {&mc_answers, &uc_answers, &mc_additionals, &uc_additionals}) std::erase_if(*list, known);
    auto drop_repeats = [](std::vector<dns::Record>& adds, const std::vector<dns::Record>& answers) {
        std::erase_if(adds, [&](const dns::Record& a) {
            return std::any_of(answers.begin(), answers.end(), [&](const dns::Record& x) { return dns::same_record(x, a); });
        });
    };
    // Runs after suppression. A record that answers one question may be an additional of another,
    // and need not be sent twice.
    drop_repeats(mc_additionals, mc_answers);
    drop_repeats(uc_additionals, uc_answers);

    if (pending_.size() >= k_max_pending) return;
    // Additionals are never sent alone: if all the answers were suppressed, no reply is queued.
    if (!uc_answers.empty()) {
        PendingResponse p;
        // Due at once, so the run_pending call at the end of this method sends it without waiting
        // for a tick.
        p.at = now;
        p.interface_index = interface_index;
        p.unicast = source;
        p.legacy = legacy;
        p.id = legacy ? m.id : 0;
        if (legacy) p.questions = m.questions;
        p.answers = std::move(uc_answers);
        p.additionals = std::move(uc_additionals);
        pending_.push_back(std::move(p));
    }
    if (!mc_answers.empty()) {
        // Shared answers (PTR) wait 20-120 ms so several responders don't collide;
        // answers with unique records only go out at once.
        bool shared = std::any_of(mc_answers.begin(), mc_answers.end(),
                                  [](const dns::Record& r) { return r.rtype == dns::type::PTR; });
        auto delay = shared ? std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng_))
                            : std::chrono::milliseconds(0);
        PendingResponse p;
        p.at = now + delay;
        p.interface_index = interface_index;
        p.answers = std::move(mc_answers);
        p.additionals = std::move(mc_additionals);
        pending_.push_back(std::move(p));
    }
    run_pending(now);
}

// Keeps the cache to records that serve a current browse. A PTR must have the browsed type as its
// name and an instance of that type as its target; SRV and TXT must belong to such an instance.
bool Engine::cache_wanted(const dns::Record& rec) const {
    if (rec.rclass != dns::k_class_in || !data_fits_type(rec)) return false;
    const std::string key = dns::name_key(rec.name);
    switch (rec.rtype) {
        case dns::type::PTR:
            return std::any_of(browses_.begin(), browses_.end(), [&](const auto& b) {
                return b.second.type_key == key &&
                       instance_label(std::get<dns::PtrData>(rec.data).target, b.second.type).has_value();
            });
        case dns::type::SRV:
        case dns::type::TXT:
            return std::any_of(browses_.begin(), browses_.end(),
                               [&](const auto& b) { return instance_label(rec.name, b.second.type).has_value(); });
        case dns::type::A:
        case dns::type::AAAA:
            // srv_targets_ counts the cached SRV records by host, so an address is kept only while
            // some SRV record points to its host.
            return srv_targets_.contains(key);
        default:
            return false;
    }
}

void Engine::add_to_cache(const dns::Record& rec, TimePoint now) {
    auto key = std::make_pair(dns::name_key(rec.name), rec.rtype);
    auto [lo, hi] = cache_.equal_range(key);
    CacheEntry* entry = nullptr;
    for (auto it = lo; it != hi; ++it) {
        if (dns::same_record(it->second.record, rec)) {
            entry = &it->second;
            break;
        }
    }
    if (!entry) {
        if (rec.ttl == 0) return;  // goodbye for something we never had
        // When the cache is full new records are refused, but those already held can still be
        // renewed or withdrawn.
        if (cache_.size() >= options_.max_cache_records) return;
        // The times and counters are placeholders: a new entry has a TTL above 0, so the code
        // below sets them all.
        CacheEntry fresh{rec, now, now, 0, 0, now, {}};
        if (const auto* ptr = std::get_if<dns::PtrData>(&rec.data)) fresh.target_key = dns::name_key(ptr->target);
        if (const auto* srv = std::get_if<dns::SrvData>(&rec.data)) {
            fresh.target_key = dns::name_key(srv->target);
            // Paired with the decrement in expire_cache. Two instances on one host give a count of
            // 2, and the host stays wanted until both SRV records are gone.
            ++srv_targets_[fresh.target_key];
        }
        entry = &cache_.emplace(key, std::move(fresh))->second;
    }
    // Marked even when only the TTL is renewed; update_browses compares the results and emits
    // nothing if they are equal.
    dirty_.insert(key.first);
    entry->record = rec;
    entry->received = now;
    if (rec.ttl == 0) {
        // Goodbye: keep it one more second, as the protocol asks.
        entry->expires = std::min(entry->expires, now + 1s);
        entry->original_ttl = 0;
        // Step 4 means no more refresh questions, so send_queries doesn't ask for a record that is
        // being withdrawn.
        entry->refresh_step = 4;
        return;
    }
    entry->original_ttl = rec.ttl;
    entry->expires = now + std::chrono::seconds(rec.ttl);
    entry->refresh_step = 0;
    // Sets the first refresh at 80 to 82 % of the lifetime, for a TTL of 120 between 96 and 98.4
    // s. The random part keeps hosts that received the same packet from all asking at once.
    const double frac = 0.80 + std::uniform_real_distribution<double>(0.0, 0.02)(rng_);
    entry->next_refresh = now + std::chrono::milliseconds(static_cast<std::int64_t>(rec.ttl * 1000.0 * frac));
}

void Engine::handle_response(const dns::Message& m, TimePoint now) {
    std::vector<const dns::Record*> records;
    for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) records.push_back(&r);
    }
    // Addresses are wanted only for hosts named by an SRV record, which may come in
    // the same message: take the other records first.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<const dns::Record*> batch;
        for (const auto* r : records) {
            // The batch is picked before any of it is added. In the second pass cache_wanted
            // already sees the SRV targets that the first pass put into srv_targets_.
            if (is_address(r->rtype) == (pass == 1) && cache_wanted(*r)) batch.push_back(r);
        }
        // Cache flush: older records of the same name and type than one second go.
        for (const auto* r : batch) {
            if (!r->cache_flush) continue;
            auto [lo, hi] = cache_.equal_range(std::make_pair(dns::name_key(r->name), r->rtype));
            for (auto it = lo; it != hi; ++it) {
                // Must run before the batch is added. An address received 30 s ago now ends within
                // a second, but if the message lists it again, add_to_cache gives it its full
                // lifetime back. Entries less than a second old are spared, so a set of records
                // split over several packets survives.
                if (now - it->second.received > 1s) it->second.expires = std::min(it->second.expires, now + 1s);
            }
        }
        for (const auto* r : batch) add_to_cache(*r, now);
    }
    update_browses(now);
}

void Engine::expire_cache(TimePoint now) {
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second.expires > now) {
            ++it;
            continue;
        }
        // Lets the next update_browses notice the loss, as a removed instance or as one that must
        // be resolved again.
        dirty_.insert(it->first.first);
        if (it->first.second == dns::type::SRV) {
            auto ref = srv_targets_.find(it->second.target_key);
            // The host is forgotten with its last SRV record; from then on its addresses are no
            // longer wanted.
            if (ref != srv_targets_.end() && --ref->second <= 0) srv_targets_.erase(ref);
        }
        it = cache_.erase(it);
    }
}

// The key must come from name_key. The pointers lead into cache_ and must not be used after their
// entries are erased. Expired entries are included until expire_cache has run.
std::vector<const Engine::CacheEntry*> Engine::cached(const std::string& key, std::uint16_t rtype) const {
    std::vector<const CacheEntry*> out;
    auto [lo, hi] = cache_.equal_range(std::make_pair(key, rtype));
    for (auto it = lo; it != hi; ++it) out.push_back(&it->second);
    return out;
}

// --- browsing ------------------------------------------------------------------------

std::optional<ResolvedService> Engine::resolve(const Browse& b, const std::string& fullname_key,
                                               const std::string& fullname, std::string& host_key) const {
    auto srvs = cached(fullname_key, dns::type::SRV);
    auto txts = cached(fullname_key, dns::type::TXT);
    // Several records can be present for a moment while an old one runs out after a cache flush;
    // the one received last counts. The list must not be empty, as the result of max_element is
    // dereferenced.
    auto newest = [](const std::vector<const CacheEntry*>& v) {
        return *std::max_element(v.begin(), v.end(), [](auto* a, auto* c) { return a->received < c->received; });
    };
    host_key.clear();
    if (srvs.empty()) return std::nullopt;
    const CacheEntry* srv_entry = newest(srvs);
    host_key = srv_entry->target_key;
    if (txts.empty()) return std::nullopt;
    const auto& srv = std::get<dns::SrvData>(srv_entry->record.data);
    const auto& txt = std::get<dns::TxtData>(newest(txts)->record.data);
    ResolvedService out;
    for (const auto* e : cached(host_key, dns::type::A)) out.addresses.emplace_back(std::get<asio::ip::address_v4>(e->record.data));
    for (const auto* e : cached(host_key, dns::type::AAAA))
        out.addresses.emplace_back(std::get<asio::ip::address_v6>(e->record.data));
    if (out.addresses.empty()) return std::nullopt;
    // The cache returns addresses in order of arrival. Sorting keeps a mere change of order from
    // looking like a changed service.
    std::sort(out.addresses.begin(), out.addresses.end());
    out.type = b.type;
    out.fullname = fullname;
    out.instance = instance_label(fullname, b.type).value_or(std::string());
    out.host = srv.target;
    out.port = srv.port;
    out.txt = dns::txt_properties(txt);
    return out;
}

void Engine::emit(BrowseId id, ServiceEvent ev) { events_.push_back(BrowseEvent{id, std::move(ev)}); }

// Only what changed since the last pass is looked at again: a flood of records must
// not make every packet cost a walk over everything cached.
void Engine::update_browses(TimePoint now) {
    for (auto& [id, b] : browses_) {
        // A new browse has to look at everything once, since records cached earlier are no longer
        // in dirty_.
        const bool full = b.fresh;
        b.fresh = false;
        std::set<std::string> added;
        if (full || dirty_.contains(b.type_key)) {
            std::map<std::string, std::string> present;  // key -> name as received
            // Keyed by the normalised target, so names that differ only in case count as one
            // instance.
            for (const auto* e : cached(b.type_key, dns::type::PTR))
                present.emplace(e->target_key, std::get<dns::PtrData>(e->record.data).target);
            for (auto it = b.instances.begin(); it != b.instances.end();) {
                if (!present.contains(it->first)) {
                    emit(id, ServiceRemoved{b.type, it->second.fullname});
                    it = b.instances.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& [key, name] : present) {
                auto [it, is_new] = b.instances.try_emplace(key);
                if (!is_new) continue;
                it->second.fullname = name;
                // Due at once, so the next send_queries asks for whatever the PTR response didn't
                // bring along.
                it->second.next_query = now;
                added.insert(key);
                emit(id, ServiceFound{b.type, name});
            }
        }
        for (auto& [key, inst] : b.instances) {
            // An instance is looked at again if it is new, if its own SRV or TXT changed, or if
            // the addresses of its host did. The host is known from the previous resolve.
            if (!full && !added.contains(key) && !dirty_.contains(key) &&
                (inst.host_key.empty() || !dirty_.contains(inst.host_key)))
                continue;
            auto resolved = resolve(b, key, inst.fullname, inst.host_key);
            if (resolved) {
                // Complete: the cache refresh keeps it so, nothing to ask.
                inst.next_query = TimePoint::max();
                inst.query_gap = 1000ms;
                // Renewed records with the same content stop here, so listeners hear only of real
                // changes. An instance that loses its records and regains identical ones emits
                // nothing either.
                if (resolved != inst.last_resolved) {
                    inst.last_resolved = resolved;
                    emit(id, ServiceResolved{std::move(*resolved)});
                }
            } else if (inst.next_query == TimePoint::max()) {
                // Lost part of its records: ask again.
                inst.next_query = now;
                inst.query_gap = 1000ms;
            }
        }
    }
    // Cleared only after all browses have been served, since one name can matter to several of
    // them.
    dirty_.clear();
}

// --- sending -------------------------------------------------------------------------

void Engine::send_message(dns::Message m, int interface_index, const std::optional<Endpoint>& unicast) {
    auto bytes = dns::encode_message(m);
    if (!bytes) return;  // cannot happen for validated records
    outgoing_.push_back(Outgoing{std::move(*bytes), interface_index, unicast});
}

void Engine::send_records(std::vector<dns::Record> answers, std::vector<dns::Record> additionals, int interface_index,
                          const std::optional<Endpoint>& unicast, bool legacy, std::uint16_t id,
                          std::vector<dns::Question> questions, bool rate_limited, TimePoint now) {
    if (!unicast && rate_limited) {
        // At most one multicast of a record per second on a link.
        std::erase_if(answers, [&](const dns::Record& r) {
            // The limit is kept per link and record: one multicast 0.4 s ago on this link is left
            // out, while the same record may still go out on another.
            auto it = last_multicast_.find({interface_index, record_identity(r)});
            return it != last_multicast_.end() && now - it->second < 1s;
        });
        if (answers.empty()) return;
        // Noted only for what is left after the filter; renewing the time of a withheld record
        // would keep pushing its next sending back.
        for (const auto& r : answers) last_multicast_[{interface_index, record_identity(r)}] = now;
    }
    if (legacy) {
        for (auto* list : {&answers, &additionals}) {
            for (auto& r : *list) {
                // Lowers only: 4500 becomes 10, while 5 stays 5. The cache-flush bit goes too,
                // because plain DNS would read it as part of the class.
                r.ttl = std::min(r.ttl, k_legacy_ttl);
                r.cache_flush = false;
            }
        }
    }
    // Each part of a split reply starts with the same id, flags and questions, so it stands as a
    // reply of its own.
    auto fresh = [&] {
        dns::Message m;
        m.id = id;
        m.flags = dns::k_flag_response | dns::k_flag_authoritative;
        m.questions = questions;
        return m;
    };
    auto size_of = [](const dns::Message& m) {
        auto b = dns::encode_message(m);
        return b ? b->size() : std::size_t{0};
    };
    dns::Message m = fresh();
    for (auto& r : answers) {
        m.answers.push_back(r);
        // Encodes after each record to learn the true size, as name compression makes it hard to
        // predict. If the third answer exceeds the limit, the first two are sent and the third
        // opens the next message. A single answer that is too large still goes out alone, which
        // also keeps the loop from sending empty messages.
        if (m.answers.size() > 1 && size_of(m) > options_.max_datagram) {
            m.answers.pop_back();
            send_message(std::move(m), interface_index, unicast);
            m = fresh();
            m.answers.push_back(r);
        }
    }
    for (auto& r : additionals) {
        m.additionals.push_back(r);
        // Additionals are optional, so one that doesn't fit is left out, and a smaller one after
        // it may still fit. They travel with the last message only.
        if (size_of(m) > options_.max_datagram) m.additionals.pop_back();
    }
    send_message(std::move(m), interface_index, unicast);
}

void Engine::run_pending(TimePoint now) {
    // Due responses are moved out of the queue before they are sent, and the rest keep their
    // order. The rate limit is applied now rather than when they were queued, so two equal answers
    // waiting together lead to one multicast.
    std::vector<PendingResponse> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->at <= now) {
            due.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& p : due) {
        send_records(std::move(p.answers), std::move(p.additionals), p.interface_index, p.unicast, p.legacy, p.id,
                     std::move(p.questions), true, now);
    }
}

void Engine::run_announcements(TimePoint now) {
    for (auto& a : announcements_) {
        // An entry serves one service or, with an empty key, all of them, and one link or, with
        // index 0, all of them. set_links uses the first wildcard, register_service the second.
        if (a.at > now || a.remaining <= 0) continue;
        for (const auto& link : links_) {
            if (a.interface_index != 0 && a.interface_index != link.index) continue;
            std::vector<dns::Record> records;
            for (const auto& [key, r] : services_) {
                if (!a.fullname_key.empty() && key != a.fullname_key) continue;
                for (auto& rec : service_records(r, link, false)) push_unique(records, std::move(rec));
            }
            if (records.empty()) continue;
            // Announcements are not held back by the one-per-second rule, but count for it.
            for (const auto& r : records) last_multicast_[{link.index, record_identity(r)}] = now;
            send_records(std::move(records), {}, link.index, std::nullopt, false, 0, {}, false, now);
        }
        --a.remaining;
        // Counted from now and not from the planned time, so a late tick doesn't send several
        // rounds back to back.
        a.at = now + a.next_gap;
        a.next_gap *= 2;
    }
    std::erase_if(announcements_, [](const Announcement& a) { return a.remaining <= 0; });
}

// First collects the questions that are due from browses, instances and cache refreshes, then
// sends the same set on each link.
void Engine::send_queries(TimePoint now) {
    std::vector<dns::Question> questions;
    auto ask = [&](const std::string& name, std::uint16_t t) {
        dns::Question q{name, t, dns::k_class_in, false};
        // Several browses or instances can need the same name, such as two services on one host;
        // it is asked once.
        if (std::find(questions.begin(), questions.end(), q) == questions.end()) questions.push_back(std::move(q));
    };
    for (auto& [id, b] : browses_) {
        if (b.next_query <= now) {
            ask(b.type, dns::type::PTR);
            b.next_query = now + b.query_gap;
            // The gap used is the one before doubling: after 1 s comes 2 s, then 4 s, up to the
            // ceiling.
            b.query_gap = std::min(b.query_gap * 2, k_max_browse_gap);
        }
        for (auto& [key, inst] : b.instances) {
            if (inst.next_query > now) continue;
            auto srvs = cached(key, dns::type::SRV);
            const std::string& fullname = inst.fullname;
            // Asks only for the missing parts. Address questions need a cached SRV record, as only
            // that names the host.
            if (srvs.empty()) ask(fullname, dns::type::SRV);
            if (cached(key, dns::type::TXT).empty()) ask(fullname, dns::type::TXT);
            for (const auto* s : srvs) {
                const auto& target = std::get<dns::SrvData>(s->record.data).target;
                const auto tkey = dns::name_key(target);
                // One address of either family is enough for resolve, so a host with only IPv4
                // isn't asked about AAAA again and again.
                if (cached(tkey, dns::type::A).empty() && cached(tkey, dns::type::AAAA).empty()) {
                    ask(target, dns::type::A);
                    ask(target, dns::type::AAAA);
                }
            }
            inst.next_query = now + inst.query_gap;
            inst.query_gap = std::min(inst.query_gap * 2, k_max_resolve_gap);
        }
    }
    // Records still wanted are asked for again at 80, 85, 90 and 95 % of their life.
    for (auto& [key, e] : cache_) {
        if (e.refresh_step >= 4 || e.next_refresh > now) continue;
        ask(e.record.name, e.record.rtype);
        ++e.refresh_step;
        // After the first question the step is 1, which gives 0.85; steps 2 and 3 give 0.90 and
        // 0.95. For a TTL of 120 the questions fall from 96, 102, 108 and 114 s on. Step 4 ends
        // them, and the time computed then is not used.
        const double frac = 0.80 + 0.05 * e.refresh_step + std::uniform_real_distribution<double>(0.0, 0.02)(rng_);
        // Counted from when the record was received, so a late tick doesn't shift the later steps.
        // An answer resets the step in add_to_cache.
        e.next_refresh = e.received + std::chrono::milliseconds(static_cast<std::int64_t>(e.original_ttl * 1000.0 * frac));
    }
    if (questions.empty()) return;

    // Known answers: what we hold for the PTR questions with more than half its life left.
    std::vector<dns::Record> known;
    for (const auto& q : questions) {
        if (q.qtype != dns::type::PTR) continue;
        for (const auto* e : cached(dns::name_key(q.name), dns::type::PTR)) {
            std::uint32_t left = remaining_ttl(e->expires, now);
            // For a TTL of 4500 the record is listed from 2251 s left. Goodbye entries have an
            // original TTL of 0 and are left out, as we must not claim to hold what is being
            // withdrawn.
            if (e->original_ttl > 0 && left > e->original_ttl / 2) {
                dns::Record k = e->record;
                // Sends the time left instead of the original TTL, because responders compare it
                // with half of their own.
                k.ttl = left;
                push_unique(known, std::move(k));
            }
        }
    }
    for (const auto& link : links_) {
        // With 20 questions, the first message takes 16 and the second 4.
        for (std::size_t i = 0; i < questions.size(); i += k_max_questions_per_query) {
            dns::Message m;
            auto end = std::min(questions.size(), i + k_max_questions_per_query);
            m.questions.assign(questions.begin() + static_cast<std::ptrdiff_t>(i),
                               questions.begin() + static_cast<std::ptrdiff_t>(end));
            // Known answers go into the first message only, as many as fit. Those left out merely
            // cause a responder to repeat them.
            if (i == 0) {
                for (const auto& k : known) {
                    m.answers.push_back(k);
                    auto b = dns::encode_message(m);
                    if (!b || b->size() > options_.max_datagram) {
                        m.answers.pop_back();
                        break;
                    }
                }
            }
            send_message(std::move(m), link.index, std::nullopt);
        }
    }
}

// The order matters: expired records must be gone before the browses are updated, and that update
// sets next_query to now for instances with missing records, which send_queries then picks up in
// the same tick.
void Engine::tick(TimePoint now) {
    expire_cache(now);
    update_browses(now);
    run_announcements(now);
    send_queries(now);
    run_pending(now);
}

// The time may already have passed, which means tick is due at once. No value means that nothing
// is scheduled. A call to receive or browse can bring the deadline forward, so ask again after
// each.
std::optional<TimePoint> Engine::next_deadline() const {
    std::optional<TimePoint> best;
    auto consider = [&](TimePoint t) {
        if (!best || t < *best) best = t;
    };
    for (const auto& a : announcements_) consider(a.at);
    for (const auto& p : pending_) consider(p.at);
    for (const auto& [id, b] : browses_) {
        consider(b.next_query);
        for (const auto& [k, inst] : b.instances) {
            // max() means nothing to ask, so it is no deadline.
            if (inst.next_query != TimePoint::max()) consider(inst.next_query);
        }
    }
    for (const auto& [k, e] : cache_) {
        consider(e.expires);
        // After the last step next_refresh lies in the past or is unused; counting it could wake
        // the caller over and over with nothing to do.
        if (e.refresh_step < 4) consider(e.next_refresh);
    }
    return best;
}

// Hands over the queue and leaves it empty, so each message is delivered once and in the order it
// was queued. take_events does the same for events.
std::vector<Outgoing> Engine::take_outgoing() { return std::exchange(outgoing_, {}); }
std::vector<BrowseEvent> Engine::take_events() { return std::exchange(events_, {}); }

}  // namespace tandemdesk::net::mdns
