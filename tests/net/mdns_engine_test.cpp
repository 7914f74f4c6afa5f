/*
 * Drives the mDNS engine through a simulated network and a simulated clock, so announcement times,
 * reply delays and expiry over hours can be checked exactly and without waiting. A test adds nodes
 * to a Lan, calls register_service or browse on a node's engine, then runs the Lan, which carries
 * outgoing bytes between engines and jumps from one engine deadline to the next. What each node
 * sent and which events it raised pile up in the node, and the tests read them from there, often
 * clearing them first so that only the step under test counts. Calls made directly on an engine
 * take effect on the network only at the next pump or run. A few tests skip the Lan and use an
 * engine or validate_service alone.
 */
#include "net/mdns/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tandemdesk::net::mdns {
namespace {

using namespace std::chrono_literals;
namespace type = dns::type;

constexpr const char* k_type = "_tandemdesk._tcp.local.";
constexpr const char* k_instance = "0c6f2f9e-6f0e-4f7c-9d1a-3b2c1d0e9f8a";
// The host label is the instance id without its dashes. The trailing dot, here and in the type, is
// part of the value: the tests compare names literally, dot included.
constexpr const char* k_host = "0c6f2f9e6f0e4f7c9d1a3b2c1d0e9f8a.local.";
// Plain joining works here because this instance name holds no dot or backslash. Names that do are
// escaped in the full name, as InstanceNamesWithDotsSurviveTheRoundTrip shows.
const std::string k_fullname = std::string(k_instance) + "." + k_type;

ServiceInfo desk_service(std::uint16_t port = 41000) {
    ServiceInfo s;
    s.type = k_type;
    s.instance = k_instance;
    s.host = k_host;
    s.port = port;
    // The order matters: the announcement test expects the TXT strings in exactly this sequence,
    // and the browser test compares the resolved list with this one.
    s.txt = {{"uuid", k_instance}, {"name", "Desk"}, {"os", "linux"}, {"ver", "0.1.0"}};
    return s;
}

// The leading 1 is the same link number that the receive calls pass as their third argument, so
// packets arrive on the link the engine was given.
LinkInfo link_with(const std::string& v4) { return LinkInfo{1, "veth0", {asio::ip::make_address_v4(v4)}, {}}; }

// One message as it left an engine, read back from its encoded bytes. An empty unicast means it
// went out by multicast.
struct Sent {
    TimePoint at;
    dns::Message message;
    std::optional<Endpoint> unicast;
};

struct Node {
    // The seed is fixed per node, so random delays repeat from run to run. The 2048 is the cache
    // bound, which CacheStaysWithinItsBound sets to 16 instead.
    explicit Node(std::uint64_t seed) : engine(Engine::Options{k_mdns_port, seed, 2048, 1400}) {}
    Engine engine;
    // Lan uses this as the sender address and to match unicast destinations. The engine learns its
    // address separately through set_links, so a test that changes one has to change the other
    // too.
    asio::ip::address_v4 address;
    // When false, the node neither delivers nor receives, but its engine keeps running and its
    // messages are still recorded in sent.
    bool connected = true;
    std::vector<Sent> sent;
    std::vector<BrowseEvent> events;

    // Picks the events of one kind out of the variant, in the order they were raised. The result
    // is a copy, so it does not grow when the Lan runs on; call it again after each run.
    template <typename T>
    std::vector<T> events_of() const {
        std::vector<T> out;
        for (const auto& e : events) {
            if (const auto* v = std::get_if<T>(&e.event)) out.push_back(*v);
        }
        return out;
    }
    std::vector<Sent> responses() const {
        std::vector<Sent> out;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(out), [](const Sent& s) { return s.message.is_response(); });
        return out;
    }
    std::vector<Sent> queries() const {
        std::vector<Sent> out;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(out), [](const Sent& s) { return !s.message.is_response(); });
        return out;
    }
};

// A link that carries every multicast to every connected node (the sender too, as
// with multicast loop) and unicasts to the node with the destination address.
struct Lan {
    // The only clock the engines see. It moves only in run_until, so everything handled within one
    // pump carries the same time stamp.
    TimePoint now = TimePoint{} + 1000h;
    std::vector<std::unique_ptr<Node>> nodes;

    // The returned reference stays valid when more nodes are added, because the vector holds
    // pointers and only those move when it grows. Seeds count up from 7, so the first two nodes
    // get 7 and 8 and draw different delays.
    Node& add(const std::string& address) {
        auto n = std::make_unique<Node>(nodes.size() + 7);
        n->address = asio::ip::make_address_v4(address);
        n->engine.set_links({link_with(address)}, now);
        nodes.push_back(std::move(n));
        return *nodes.back();
    }

    // Carries messages in rounds until a round in which no engine has anything to send. A reply
    // caused by a delivery goes out later in the same round or in the next one, all at the same
    // time. The last, silent round also collects the events raised by earlier deliveries. The
    // limit of 1000 rounds turns two engines answering each other endlessly into a test failure
    // rather than a hang.
    void pump() {
        for (int round = 0; round < 1000; ++round) {
            bool any = false;
            for (auto& n : nodes) {
                for (auto& e : n->engine.take_events()) n->events.push_back(std::move(e));
                for (auto& out : n->engine.take_outgoing()) {
                    any = true;
                    auto parsed = dns::parse_message(out.bytes);
                    EXPECT_TRUE(parsed) << "engine wrote an unreadable message";
                    // Recorded before the connected check, so a test can see what a cut-off node
                    // tried to send.
                    if (parsed) n->sent.push_back(Sent{now, *parsed, out.unicast});
                    if (!n->connected) continue;
                    const Endpoint from{n->address, k_mdns_port};
                    for (auto& to : nodes) {
                        if (!to->connected) continue;
                        if (out.unicast && out.unicast->address != asio::ip::address(to->address)) continue;
                        to->engine.receive(out.bytes, from, 1, now);
                    }
                }
            }
            if (!any) return;
        }
        ADD_FAILURE() << "messages never settled";
    }

    // Advances the clock from deadline to deadline instead of in fixed steps. The first pump sends
    // what direct engine calls have queued, before any time passes. Each step then takes the
    // earliest deadline of all nodes, ticks every engine at that moment and pumps, since a
    // delivery can create an earlier deadline than those known before. A deadline exactly at until
    // is still handled in the loop.
    void run_until(TimePoint until) {
        pump();
        for (int steps = 0; steps < 100000; ++steps) {
            std::optional<TimePoint> next;
            for (auto& n : nodes) {
                auto d = n->engine.next_deadline();
                if (d && (!next || *d < *next)) next = d;
            }
            if (!next || *next > until) break;
            // A deadline may already lie in the past; the clock then stays where it is rather than
            // going back.
            now = std::max(now, *next);
            for (auto& n : nodes) n->engine.tick(now);
            pump();
        }
        now = until;
        for (auto& n : nodes) n->engine.tick(now);
        pump();
    }
    void run_for(Clock::duration d) { run_until(now + d); }
};

// Returns the first record of that type, or null if there is none. The pointer leads into the list
// passed in, so it must not outlive that list.
const dns::Record* find(const std::vector<dns::Record>& list, std::uint16_t t) {
    for (const auto& r : list) {
        if (r.rtype == t) return &r;
    }
    return nullptr;
}

std::vector<std::uint16_t> types_of(const std::vector<dns::Record>& list) {
    std::vector<std::uint16_t> out;
    for (const auto& r : list) out.push_back(r.rtype);
    return out;
}

// A message that cannot be encoded fails the test and yields an empty vector, so the caller goes
// on without reading a missing value.
std::vector<std::uint8_t> encode(const dns::Message& m) {
    auto b = dns::encode_message(m);
    EXPECT_TRUE(b);
    return b.value_or(std::vector<std::uint8_t>{});
}

TEST(MdnsEngine, AnnouncesThreeTimesWithTheRegisteredRecords) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    const TimePoint start = lan.now;
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    // Far longer than the three announcements need, so that a fourth one would show up in the
    // count.
    lan.run_for(30s);

    auto announcements = a.responses();
    ASSERT_EQ(announcements.size(), 3u);
    // The first announcement goes out at the very moment of registration, with no waiting phase
    // before it.
    EXPECT_EQ(announcements[0].at, start);
    EXPECT_EQ(announcements[1].at - announcements[0].at, 1s);
    EXPECT_GE(announcements[2].at - announcements[1].at, 1s);

    for (const auto& s : announcements) {
        const auto& m = s.message;
        EXPECT_FALSE(s.unicast);
        EXPECT_EQ(m.flags, dns::k_flag_response | dns::k_flag_authoritative);
        EXPECT_EQ(types_of(m.answers), (std::vector<std::uint16_t>{type::PTR, type::SRV, type::TXT, type::A}));
        const auto* ptr = find(m.answers, type::PTR);
        EXPECT_EQ(ptr->name, k_type);
        EXPECT_EQ(std::get<dns::PtrData>(ptr->data).target, k_fullname);
        EXPECT_EQ(ptr->ttl, 4500u);
        // Several hosts may offer the same service type, so the PTR record is shared and must not
        // flush the others' entries from caches. SRV, TXT and A belong to this one service or host
        // and do carry the flag.
        EXPECT_FALSE(ptr->cache_flush);
        const auto* srv = find(m.answers, type::SRV);
        EXPECT_EQ(srv->name, k_fullname);
        EXPECT_EQ(std::get<dns::SrvData>(srv->data), (dns::SrvData{0, 0, 41000, k_host}));
        EXPECT_EQ(srv->ttl, 4500u);
        EXPECT_TRUE(srv->cache_flush);
        const auto* txt = find(m.answers, type::TXT);
        EXPECT_EQ(std::get<dns::TxtData>(txt->data).strings,
                  (std::vector<std::string>{std::string("uuid=") + k_instance, "name=Desk", "os=linux", "ver=0.1.0"}));
        EXPECT_EQ(txt->ttl, 4500u);
        const auto* addr = find(m.answers, type::A);
        EXPECT_EQ(addr->name, k_host);
        EXPECT_EQ(std::get<asio::ip::address_v4>(addr->data), asio::ip::make_address_v4("10.0.0.1"));
        EXPECT_EQ(addr->ttl, 120u);
        EXPECT_TRUE(addr->cache_flush);
    }
}

struct QueryCase {
    const char* what;
    dns::Question question;
    // Any port other than 5353 marks a legacy querier, which gets a conventional DNS reply sent
    // straight back to it.
    std::uint16_t source_port;
    bool unicast;
    // Expected record types in the answer section only, in order. Additional records are not
    // compared here.
    std::vector<std::uint16_t> answers;
    bool delayed;  // shared answers wait 20-120 ms
};

TEST(MdnsEngine, AnswersQueriesForItsRecords) {
    const std::vector<QueryCase> cases = {
        {"browse", {k_type, type::PTR, 1, false}, 5353, false, {type::PTR}, true},
        {"browse, other case", {"_TandemDesk._TCP.Local.", type::PTR, 1, false}, 5353, false, {type::PTR}, true},
        {"browse asking for unicast", {k_type, type::PTR, 1, true}, 5353, true, {type::PTR}, false},
        {"service", {k_fullname, type::SRV, 1, false}, 5353, false, {type::SRV}, false},
        {"properties", {k_fullname, type::TXT, 1, false}, 5353, false, {type::TXT}, false},
        {"anything of the instance", {k_fullname, type::ANY, 1, false}, 5353, false, {type::SRV, type::TXT}, false},
        {"address", {k_host, type::A, 1, false}, 5353, false, {type::A}, false},
        {"no IPv6 address: a negative answer", {k_host, type::AAAA, 1, false}, 5353, false, {type::NSEC}, false},
        {"service types", {"_services._dns-sd._udp.local.", type::PTR, 1, false}, 5353, false, {type::PTR}, true},
        {"legacy querier", {k_fullname, type::SRV, 1, false}, 40000, true, {type::SRV}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with a fresh network, since an answer sent in one case could hold back
        // the same record in the next under the limit of one multicast per second.
        Lan lan;
        Node& a = lan.add("10.0.0.1");
        ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
        // Lets all announcements pass, so the single response counted below can only come from the
        // query.
        lan.run_for(10s);
        a.sent.clear();

        dns::Message q;
        q.id = 77;
        q.questions.push_back(c.question);
        const Endpoint asker{asio::ip::make_address_v4("10.0.0.99"), c.source_port};
        const TimePoint asked = lan.now;
        a.engine.receive(encode(q), asker, 1, lan.now);
        lan.run_for(500ms);

        auto responses = a.responses();
        ASSERT_EQ(responses.size(), 1u);
        const auto& r = responses[0];
        EXPECT_EQ(types_of(r.message.answers), c.answers);
        EXPECT_EQ(r.unicast.has_value(), c.unicast);
        if (c.unicast) {
            EXPECT_EQ(*r.unicast, asker);
        }
        if (c.delayed) {
            EXPECT_GE(r.at - asked, 20ms);
            EXPECT_LE(r.at - asked, 120ms);
        } else {
            // An exact match is possible because the pump at the start of run_for sends the answer
            // before the clock moves.
            EXPECT_EQ(r.at, asked);
        }
        const bool legacy = c.source_port != 5353;
        // The query id 77 and the question are echoed only to a legacy querier, which matches
        // replies by them. A reply to port 5353 has id 0 and no question, even when it is unicast.
        EXPECT_EQ(r.message.id, legacy ? 77 : 0);
        EXPECT_EQ(r.message.questions.size(), legacy ? 1u : 0u);
        for (const auto& rec : r.message.answers) {
            // Legacy queriers keep no mDNS cache that later announcements or goodbyes would
            // correct, so their records are short-lived and lack the flush flag.
            if (legacy) {
                EXPECT_LE(rec.ttl, 10u);
                EXPECT_FALSE(rec.cache_flush);
            }
        }
    }
}

TEST(MdnsEngine, BrowseAnswerCarriesWhatResolvingNeeds) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    lan.run_for(10s);
    a.sent.clear();
    dns::Message q;
    q.questions.push_back({k_type, type::PTR, 1, false});
    a.engine.receive(encode(q), {asio::ip::make_address_v4("10.0.0.99"), 5353}, 1, lan.now);
    lan.run_for(500ms);
    const auto responses = a.responses();
    ASSERT_EQ(responses.size(), 1u);
    const auto& adds = responses[0].message.additionals;
    EXPECT_TRUE(find(adds, type::SRV));
    EXPECT_TRUE(find(adds, type::TXT));
    EXPECT_TRUE(find(adds, type::A));
    const auto* nsec = find(adds, type::NSEC);
    ASSERT_TRUE(nsec);
    // The NSEC record lists A as the only existing type, which tells the asker that there is no
    // IPv6 address and spares it an AAAA query.
    EXPECT_EQ(std::get<dns::NsecData>(nsec->data).types, std::vector<std::uint16_t>{type::A});
}

TEST(MdnsEngine, StaysQuietWhenItHasNothingNewToSay) {
    struct Case {
        const char* what;
        dns::Message query;
    };
    dns::Message unrelated;
    unrelated.questions.push_back({"other.local.", type::A, 1, false});
    dns::Message known_fresh;
    known_fresh.questions.push_back({k_type, type::PTR, 1, false});
    // The record is announced with a TTL of 4500, so half its life is 2250. The 4000 here is above
    // that and suppresses the answer; the 2000 used at the end of the test is below it and does
    // not.
    known_fresh.answers.push_back({k_type, type::PTR, 1, false, 4000, dns::PtrData{k_fullname}});
    dns::Message chaos_class;
    chaos_class.questions.push_back({k_type, type::PTR, 3, false});
    dns::Message nonzero_opcode;
    // The opcode sits in bits 11 to 14 of the flags, so 0x2000 gives opcode 4, while a standard
    // query has 0.
    nonzero_opcode.flags = 0x2000;
    nonzero_opcode.questions.push_back({k_type, type::PTR, 1, false});
    for (const auto& c : std::vector<Case>{{"unrelated name", unrelated},
                                           {"known answer with most of its life left", known_fresh},
                                           {"other class", chaos_class},
                                           {"not a standard query", nonzero_opcode}}) {
        SCOPED_TRACE(c.what);
        Lan lan;
        Node& a = lan.add("10.0.0.1");
        ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
        lan.run_for(10s);
        a.sent.clear();
        a.engine.receive(encode(c.query), {asio::ip::make_address_v4("10.0.0.99"), 5353}, 1, lan.now);
        // Longer than the 120 ms a shared answer may wait, so a late reply would be caught too.
        lan.run_for(1s);
        EXPECT_TRUE(a.responses().empty());
    }

    // A known answer past half its life does not hold the answer back.
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    lan.run_for(10s);
    a.sent.clear();
    dns::Message stale = known_fresh;
    stale.answers[0].ttl = 2000;
    a.engine.receive(encode(stale), {asio::ip::make_address_v4("10.0.0.99"), 5353}, 1, lan.now);
    lan.run_for(1s);
    EXPECT_EQ(a.responses().size(), 1u);
}

TEST(MdnsEngine, MulticastsARecordAtMostOncePerSecond) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    lan.run_for(10s);
    a.sent.clear();
    dns::Message q;
    q.questions.push_back({k_fullname, type::SRV, 1, false});
    const Endpoint asker{asio::ip::make_address_v4("10.0.0.99"), 5353};
    // Each gap passes before its query, so the times add up to 0, 0.4, 0.8 and 1.2 s. SRV is asked
    // for because it is answered without a random delay, which keeps the spacing exact.
    for (auto gap : {0ms, 400ms, 400ms, 400ms}) {
        lan.run_for(gap);
        a.engine.receive(encode(q), asker, 1, lan.now);
    }
    lan.run_for(1s);
    // Queries at 0, 0.4, 0.8 and 1.2 s: answered at 0 and 1.2 s.
    EXPECT_EQ(a.responses().size(), 2u);
}

TEST(MdnsEngine, BrowserResolvesAServiceThroughQueries) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    lan.run_for(10s);  // the announcements are over before anyone browses
    const BrowseId id = b.engine.browse(k_type, lan.now);
    lan.run_for(2s);

    ASSERT_FALSE(b.events.empty());
    EXPECT_TRUE(std::holds_alternative<SearchStarted>(b.events.front().event));
    EXPECT_EQ(b.events.front().browse, id);
    auto found = b.events_of<ServiceFound>();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].fullname, k_fullname);
    auto resolved = b.events_of<ServiceResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    const ResolvedService& s = resolved[0].service;
    EXPECT_EQ(s.type, k_type);
    EXPECT_EQ(s.instance, k_instance);
    EXPECT_EQ(s.fullname, k_fullname);
    EXPECT_EQ(s.host, k_host);
    EXPECT_EQ(s.port, 41000);
    EXPECT_EQ(s.txt, desk_service().txt);
    EXPECT_EQ(s.addresses, std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1")});
    // Keys are looked up without regard to case, so "UUID" finds "uuid"; a key that is not there
    // gives an empty optional.
    EXPECT_EQ(s.txt_value("UUID"), std::optional<std::string>(k_instance));
    EXPECT_EQ(s.txt_value("port"), std::nullopt);

    // Hours later the records are still fresh (the browser refreshes them before they
    // expire) and nothing was reported twice.
    lan.run_for(3h);
    // Three hours are 10800 s, well over two lifetimes of the 4500 s records and 90 of the 120 s
    // address record. The service can only still be there if it was refreshed, and a refresh with
    // unchanged data must raise no new event.
    EXPECT_EQ(b.events_of<ServiceResolved>().size(), 1u);
    EXPECT_TRUE(b.events_of<ServiceRemoved>().empty());
    const auto qs = b.queries();
    EXPECT_TRUE(std::any_of(qs.begin(), qs.end(), [](const Sent& q) {
        return !q.message.questions.empty() && q.message.questions[0].qtype == type::A;
    })) << "the address record was never refreshed";
}

TEST(MdnsEngine, BrowserSendsPtrQueriesWithBackoffAndKnownAnswers) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    lan.run_for(10s);
    a.sent.clear();
    const TimePoint start = lan.now;
    b.engine.browse(k_type, lan.now);
    lan.run_for(20s);
    std::vector<Clock::duration> ptr_queries;
    std::optional<dns::Message> last;
    for (const auto& s : b.queries()) {
        // Leaves out the queries that resolve or refresh other records, so only the periodic
        // browse queries are timed.
        if (s.message.questions.size() == 1 && s.message.questions[0].qtype == type::PTR) {
            ptr_queries.push_back(s.at - start);
            last = s.message;
        }
    }
    // The gaps double: 1, 2, 4 and 8 s. The next gap would reach past the 20 s window.
    EXPECT_EQ(ptr_queries, (std::vector<Clock::duration>{0s, 1s, 3s, 7s, 15s}));
    ASSERT_TRUE(last);
    ASSERT_EQ(last->answers.size(), 1u);  // what it already knows
    EXPECT_EQ(std::get<dns::PtrData>(last->answers[0].data).target, k_fullname);
    // Only the first query is answered: the later ones list the answer as known.
    EXPECT_EQ(a.responses().size(), 1u);
}

TEST(MdnsEngine, BrowserPicksUpAnnouncementsOfLaterServices) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    b.engine.browse(k_type, lan.now);
    lan.run_for(30s);
    ASSERT_TRUE(b.events_of<ServiceFound>().empty());
    const TimePoint registered = lan.now;
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    // Short enough that the result has to come from the first announcement, as the second follows
    // only after a second.
    lan.run_for(100ms);
    EXPECT_EQ(b.events_of<ServiceResolved>().size(), 1u) << "resolved from the first announcement";
    EXPECT_LE(lan.now - registered, 100ms);
}

TEST(MdnsEngine, GoodbyeRemovesTheServiceAfterOneSecond) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    b.engine.browse(k_type, lan.now);
    lan.run_for(10s);
    ASSERT_EQ(b.events_of<ServiceResolved>().size(), 1u);

    a.sent.clear();
    // Only queues the goodbye; the pump after it sends it without moving the clock, so the second
    // of grace is counted from this moment.
    a.engine.goodbye_all();
    lan.pump();
    auto bye = a.responses();
    ASSERT_EQ(bye.size(), 1u);
    for (const auto& r : bye[0].message.answers) EXPECT_EQ(r.ttl, 0u) << r.name;
    EXPECT_EQ(types_of(bye[0].message.answers), (std::vector<std::uint16_t>{type::PTR, type::SRV, type::TXT, type::A}));

    // A record received with TTL 0 is kept for one more second. The checks lie on both sides of
    // that, at 0.9 s and 1.1 s.
    lan.run_for(900ms);
    EXPECT_TRUE(b.events_of<ServiceRemoved>().empty());
    lan.run_for(200ms);
    auto removed = b.events_of<ServiceRemoved>();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].fullname, k_fullname);
    EXPECT_EQ(removed[0].type, k_type);

    // Nothing more is announced or answered for it.
    a.sent.clear();
    dns::Message q;
    q.questions.push_back({k_type, type::PTR, 1, false});
    a.engine.receive(encode(q), {asio::ip::make_address_v4("10.0.0.99"), 5353}, 1, lan.now);
    lan.run_for(1min);
    EXPECT_TRUE(a.responses().empty());

    // A service that comes back is found and resolved again.
    ASSERT_TRUE(a.engine.register_service(desk_service(41001), lan.now));
    lan.run_for(5s);
    auto again = b.events_of<ServiceResolved>();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].service.port, 41001);
}

TEST(MdnsEngine, ServiceThatFallsSilentExpiresWithItsPtrRecord) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    b.engine.browse(k_type, lan.now);
    lan.run_for(5s);
    ASSERT_EQ(b.events_of<ServiceResolved>().size(), 1u);
    const TimePoint last_heard = lan.now - 2s;  // the third announcement
    a.connected = false;
    // The PTR record lives 4500 s from the last announcement, so the service is still listed at
    // 4490 s and gone at 4501 s. The address record, with its 120 s, has run out long before, and
    // that alone must not remove the service.
    lan.run_until(last_heard + 4490s);
    EXPECT_TRUE(b.events_of<ServiceRemoved>().empty());
    lan.run_until(last_heard + 4501s);
    EXPECT_EQ(b.events_of<ServiceRemoved>().size(), 1u);
    // It asked for the expiring records before giving up.
    const auto qs = b.queries();
    EXPECT_TRUE(std::any_of(qs.begin(), qs.end(), [&](const Sent& s) {
        // Refresh queries in mDNS start at 80 percent of a record's life, here 3600 s, so 3500 s
        // separates them from the queries made when the service was first resolved.
        return s.at > last_heard + 3500s && std::any_of(s.message.questions.begin(), s.message.questions.end(),
                                                        [](const dns::Question& q) { return q.qtype == type::SRV; });
    }));
}

TEST(MdnsEngine, NewAddressesReachTheBrowserAndOldOnesAreFlushed) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    b.engine.browse(k_type, lan.now);
    lan.run_for(10s);
    a.address = asio::ip::make_address_v4("10.0.0.7");
    a.engine.set_links({link_with("10.0.0.7")}, lan.now);
    lan.run_for(5s);
    auto resolved = b.events_of<ServiceResolved>();
    // An event in between is allowed, so only the last one is checked. The 5 s are far less than
    // the old address's 120 s TTL, so it must have been flushed and not merely have expired.
    ASSERT_GE(resolved.size(), 2u);
    EXPECT_EQ(resolved.back().service.addresses, std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.7")});
}

TEST(MdnsEngine, InstanceNamesWithDotsSurviveTheRoundTrip) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    ServiceInfo s = desk_service();
    s.instance = "Desk No.2 \\ Lab";
    // Covers an empty value and a value that itself contains an equals sign; the property has to
    // be split at the first one only.
    s.txt = {{"flag", ""}, {"name", "a=b"}};
    ASSERT_TRUE(a.engine.register_service(s, lan.now));
    b.engine.browse(k_type, lan.now);
    lan.run_for(5s);
    auto resolved = b.events_of<ServiceResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].service.instance, "Desk No.2 \\ Lab");
    // In the full name the dot inside the label becomes \. and the backslash is doubled, so the
    // label's end stays clear. The instance field above gives the raw text back.
    EXPECT_EQ(resolved[0].service.fullname, "Desk No\\.2 \\\\ Lab._tandemdesk._tcp.local.");
    EXPECT_EQ(resolved[0].service.txt, s.txt);
}

TEST(MdnsEngine, IgnoresWhatItMustNotTrust) {
    // A real announcement, taken from a responder.
    Lan source;
    Node& a = source.add("10.0.0.1");
    ASSERT_TRUE(a.engine.register_service(desk_service(), source.now));
    // Runs for no time at all, which is enough because the first announcement is sent at
    // registration.
    source.run_for(0s);
    ASSERT_FALSE(a.sent.empty());
    const auto announcement = encode(a.sent[0].message);

    std::vector<std::uint8_t> wrong_rcode = announcement;
    // The low four bits of header byte 3 hold the response code, so this sets it to 3 and leaves
    // the rest of the message intact.
    wrong_rcode[3] |= 0x03;
    std::vector<std::uint8_t> truncated(announcement.begin(), announcement.end() - 3);
    // In DNS, 0xC0 begins a compression pointer. Two such bytes point to offset 192, which here
    // holds the same pointer again, so following it without a limit would never end.
    std::vector<std::uint8_t> garbage(300, 0xC0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint16_t port;
    };
    for (const auto& c : std::vector<Case>{{"response from another port", announcement, 4000},
                                           {"error code set", wrong_rcode, 5353},
                                           {"cut short", truncated, 5353},
                                           {"garbage", garbage, 5353},
                                           {"empty", {}, 5353}}) {
        SCOPED_TRACE(c.what);
        Lan lan;
        Node& b = lan.add("10.0.0.2");
        b.engine.browse(k_type, lan.now);
        lan.run_for(100ms);
        // Drops the SearchStarted event, so that any event left afterwards comes from the packet.
        b.events.clear();
        b.engine.receive(c.bytes, {asio::ip::make_address_v4("10.0.0.1"), c.port}, 1, lan.now);
        lan.run_for(100ms);
        EXPECT_TRUE(b.events.empty());
    }
}

TEST(MdnsEngine, CacheStaysWithinItsBound) {
    Engine b(Engine::Options{k_mdns_port, 1, 16, 1400});
    TimePoint now = TimePoint{} + 10h;
    b.set_links({link_with("10.0.0.2")}, now);
    b.browse(k_type, now);
    dns::Message flood;
    flood.flags = dns::k_flag_response | dns::k_flag_authoritative;
    // The 40 names all differ, so none merely refreshes an earlier record. With a bound of 16, the
    // first 16 fill the cache and the remaining 24 must raise no ServiceFound.
    for (int i = 0; i < 40; ++i)
        flood.answers.push_back({k_type, type::PTR, 1, false, 4500, dns::PtrData{fmt::format("i{}.{}", i, k_type)}});
    b.receive(encode(flood), {asio::ip::make_address_v4("10.0.0.1"), 5353}, 1, now);
    int found = 0;
    for (const auto& e : b.take_events()) found += std::holds_alternative<ServiceFound>(e.event) ? 1 : 0;
    EXPECT_EQ(found, 16);
}

TEST(MdnsEngine, SecondBrowseIsServedFromTheCache) {
    Lan lan;
    Node& a = lan.add("10.0.0.1");
    Node& b = lan.add("10.0.0.2");
    ASSERT_TRUE(a.engine.register_service(desk_service(), lan.now));
    b.engine.browse(k_type, lan.now);
    lan.run_for(10s);
    b.events.clear();
    const BrowseId second = b.engine.browse(k_type, lan.now);
    // Taken straight from the engine with no pump since the browse, so no message has been
    // exchanged and the found and resolved events can only come from the cache. The first browse
    // gets no repeats.
    auto events = b.engine.take_events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e.browse, second);
    EXPECT_TRUE(std::holds_alternative<SearchStarted>(events[0].event));
    EXPECT_TRUE(std::holds_alternative<ServiceFound>(events[1].event));
    EXPECT_TRUE(std::holds_alternative<ServiceResolved>(events[2].event));
}

TEST(MdnsEngine, RegistrationIsChecked) {
    struct Case {
        const char* what;
        void (*change)(ServiceInfo&);
    };
    // Each change breaks one rule in a service that is otherwise valid. Two of them sit just past
    // a limit: a DNS label holds at most 63 bytes, and "k=" plus 254 bytes makes 256, one more
    // than a TXT string can hold.
    const std::vector<Case> bad = {
        {"type without protocol", [](ServiceInfo& s) { s.type = "_tandemdesk.local."; }},
        {"type without underscore", [](ServiceInfo& s) { s.type = "tandemdesk._tcp.local."; }},
        {"type outside .local", [](ServiceInfo& s) { s.type = "_tandemdesk._tcp.example."; }},
        {"empty instance", [](ServiceInfo& s) { s.instance.clear(); }},
        {"instance of 64 bytes", [](ServiceInfo& s) { s.instance = std::string(64, 'x'); }},
        {"host outside .local", [](ServiceInfo& s) { s.host = "desk.example."; }},
        {"bare host label", [](ServiceInfo& s) { s.host = "local."; }},
        {"empty TXT key", [](ServiceInfo& s) { s.txt.push_back({"", "x"}); }},
        {"TXT key with =", [](ServiceInfo& s) { s.txt.push_back({"a=b", "x"}); }},
        {"TXT property over 255 bytes", [](ServiceInfo& s) { s.txt.push_back({"k", std::string(254, 'v')}); }},
        {"zero TTL", [](ServiceInfo& s) { s.host_ttl = 0; }},
    };
    for (const auto& c : bad) {
        ServiceInfo s = desk_service();
        c.change(s);
        EXPECT_FALSE(validate_service(s)) << c.what;
    }
    EXPECT_TRUE(validate_service(desk_service()));
    ServiceInfo longest = desk_service();
    // The longest property that fits: "k=" plus 253 bytes is exactly 255.
    longest.txt.push_back({"k", std::string(253, 'v')});
    EXPECT_TRUE(validate_service(longest));

    Engine e(Engine::Options{});
    const TimePoint now{};
    ASSERT_TRUE(e.register_service(desk_service(), now));
    // The different port does not help: a service is identified by its instance and type. Changing
    // only the instance, as below, is enough, even with the same host and port.
    auto twice = e.register_service(desk_service(42), now);
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("already registered"), std::string::npos);
    ServiceInfo other = desk_service();
    other.instance = "another";
    EXPECT_TRUE(e.register_service(other, now));
}

}  // namespace
}  // namespace tandemdesk::net::mdns
