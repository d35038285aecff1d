// The request's own rules over a scripted network: URL acceptance, DNS slots, address order and deadlines.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/https.h"
#include "net/request_outcome.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<std::pair<int, std::string>>;

// A one-shot latch. open sets the flag under the lock and wakes every waiter, and wait returns at
// once after that. Nothing ever closes it again.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class FakeNetwork : public Network {
public:
    std::function<Addresses(const std::string&)> on_resolve = [](const std::string&) {
        return Addresses{{AF_INET, "127.0.0.1"}};
    };
    std::function<bool(const HttpsAttempt&, ResponseReader&)> on_exchange = [](const HttpsAttempt&, ResponseReader& r) {
        if (r.headers(200, {{"Content-Type", "application/json"}})) return true;
        r.body("{}");
        return true;
    };

    Addresses resolve(const std::string& host) override { return on_resolve(host); }
    bool exchange(const HttpsAttempt& attempt, ResponseReader& reader) override {
        {
            std::lock_guard lock(mutex_);
            tried.push_back(attempt.address);
            accepts.push_back(attempt.accept);
            targets.push_back(attempt.target);
        }
        return on_exchange(attempt, reader);
    }

    std::mutex mutex_;
    std::vector<std::string> tried, accepts, targets;
};

using testing::outcome;

TEST(HttpsUrl, AcceptanceRules) {
    const std::set<std::string> hosts{"updates.example"};
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://updates.example/a.json", true},
        {"HTTPS://updates.example/a.json", true},
        {"https://Updates.Example:443/a.json?x=1", true},
        {"https://updates.example", true},
        {"http://updates.example/a.json", false},
        {"https://other.example/a.json", false},
        {"https://updates.example/a b", false},
        {"https://updates.example/a\tb", false},
        {"https://updates.example/a\\b", false},
        {"https://user@updates.example/", false},
        {"https://user:pw@updates.example/", false},
        {"https://updates.example/#frag", false},
        {"https://updates.example:8443/", false},
        {"https://updates.example:44x/", false},
        {"https://updates.example:0443/", true},
        {"https:///path", false},
        {"https:updates.example/path", false},
        {"https://updates.example/" + std::string(2048 - 24, 'a'), true},
        {"https://updates.example/" + std::string(2049 - 24, 'a'), false},
        {"https://updates.example/\x01", false},
        {"https://updates.example/\xff", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.accepted) {
            EXPECT_EQ(https_url(c.url, hosts), c.url);
        } else {
            EXPECT_EQ(outcome([&] { return https_url(c.url, hosts); }), "rejection:Invalid HTTPS URL");
        }
    }
    // Without a host set, any host is accepted, including an IPv6 literal.
    EXPECT_EQ(https_url("https://anything.example/"), "https://anything.example/");
    EXPECT_EQ(https_url("https://[::1]/x"), "https://[::1]/x");
}

// The target is the path and query with the fragment dropped: an empty path becomes "/", "/p?"
// becomes "/p", and "/p?q=1#" becomes "/p?q=1". A sink switches Accept to octet-stream and makes
// the request return "".
TEST(HttpsRequest, TargetAndAcceptFollowTheUrlAndSink) {
    auto net = std::make_shared<FakeNetwork>();
    DnsSlot slot;
    EXPECT_EQ(request("https://h.example", {.dns_slot = &slot, .network = net}), "{}");
    EXPECT_EQ(request("https://h.example/p?", {.sink = [](std::string_view) {}, .dns_slot = &slot, .network = net}),
              "");
    EXPECT_EQ(request("https://h.example/p?q=1#", {.dns_slot = &slot, .network = net}), "{}");
    EXPECT_EQ(net->targets, (std::vector<std::string>{"/", "/p", "/p?q=1"}));
    EXPECT_EQ(net->accepts,
              (std::vector<std::string>{"application/json", "application/octet-stream", "application/json"}));
}

// A flag already set ends the request before any exchange. A bad URL is refused even without a DNS
// slot.
TEST(HttpsRequest, CancelledBeforeStartIsAnInterruption) {
    auto net = std::make_shared<FakeNetwork>();
    std::atomic<bool> cancelled{true};
    DnsSlot slot;
    EXPECT_EQ(outcome([&] {
                  return request("https://h.example/", {.cancelled = &cancelled, .dns_slot = &slot, .network = net});
              }),
              "interrupted:");
    EXPECT_TRUE(net->tried.empty());
    EXPECT_EQ(outcome([&] { return request("ftp://h.example/", {.network = net}); }), "rejection:Invalid HTTPS URL");
}

// A lookup that hangs keeps its slot past its own request's deadline. Another request on that slot
// fails at once, while a different slot still works. Once the lookup returns, the slot is free
// again.
TEST(HttpsRequest, StalledResolverHoldsOnlyItsOwnSlot) {
    auto net = std::make_shared<FakeNetwork>();
    auto gate = std::make_shared<Gate>();
    // Signals that the lookup has begun, so the clock is moved only after the request is waiting
    // on it.
    auto stalled = std::make_shared<std::promise<void>>();
    net->on_resolve = [gate, stalled](const std::string& host) {
        if (host == "stall.example") {
            stalled->set_value();
            gate->wait();
        }
        return Addresses{{AF_INET, "127.0.0.1"}};
    };
    DnsSlot slot, other;
    ManualClock clock;
    auto stalled_request = std::async(std::launch::async, [&] {
        return outcome([&] {
            return request("https://stall.example/",
                           {.timeout = 300ms, .dns_slot = &slot, .network = net, .clock = &clock});
        });
    });
    stalled->get_future().wait();
    // 0.25 s is short of the 300 ms deadline, so the request must still be waiting. The next 0.05
    // s reaches it exactly.
    clock.advance(0.25);
    // Still waiting before the deadline.
    EXPECT_EQ(stalled_request.wait_for(20ms), std::future_status::timeout);
    clock.advance(0.05);
    EXPECT_EQ(stalled_request.get(), "timeout:DNS deadline");

    const double before = clock.monotonic_s();
    EXPECT_EQ(outcome([&] {
                  return request("https://fine.example/",
                                 {.timeout = 3s, .dns_slot = &slot, .network = net, .clock = &clock});
              }),
              "timeout:Resolver busy");
    EXPECT_EQ(clock.monotonic_s(), before);  // without waiting for the 3 s connection time-out
    EXPECT_EQ(request("https://fine.example/", {.timeout = 300ms, .dns_slot = &other, .network = net}), "{}");

    // The lookup outlives its request; once it returns, the slot is free again.
    gate->open();
    // Polls up to 200 times at 5 ms, about one second of real time, for the finished lookup to
    // release the slot.
    for (int i = 0; i < 200 && !slot.try_take(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(request("https://fine.example/", {.dns_slot = &slot, .network = net}), "{}");
}

// A resolver failure becomes a connection outcome with its message kept. A cancellation raised
// during the lookup ends the request as a timeout with an empty message, without the manual clock
// moving.
TEST(HttpsRequest, ResolverErrorAndCancellationWhileResolving) {
    auto net = std::make_shared<FakeNetwork>();
    net->on_resolve = [](const std::string&) -> Addresses { throw ConnectionFailure("Name or service not known"); };
    DnsSlot slot;
    EXPECT_EQ(outcome([&] { return request("https://h.example/", {.dns_slot = &slot, .network = net}); }),
              "connection:Name or service not known");

    // Cancelled while the lookup is still running: the request ends without any time passing.
    auto gate = std::make_shared<Gate>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    net->on_resolve = [gate, cancelled](const std::string&) {
        *cancelled = true;
        gate->wait();
        return Addresses{{AF_INET, "127.0.0.1"}};
    };
    DnsSlot slot2;
    ManualClock clock;
    const double before = clock.monotonic_s();
    EXPECT_EQ(
        outcome([&] {
            return request(
                "https://h.example/",
                {.timeout = 3s, .cancelled = cancelled.get(), .dns_slot = &slot2, .network = net, .clock = &clock});
        }),
        "timeout:");
    EXPECT_EQ(clock.monotonic_s(), before);  // not the 3 s connection time-out
    // The gate and flag are shared pointers held by the resolver, so the lookup thread can still
    // finish after this test's locals are gone.
    gate->open();
}

TEST(HttpsRequest, AddressesAreTriedInOrderUntilOneConnects) {
    auto net = std::make_shared<FakeNetwork>();
    net->on_resolve = [](const std::string&) {
        return Addresses{{AF_INET6, "::1"}, {AF_INET, "127.0.0.1"}, {AF_INET, "127.0.0.2"}};
    };
    auto good = net->on_exchange;
    net->on_exchange = [good](const HttpsAttempt& a, ResponseReader& r) {
        return a.address == "127.0.0.1" && good(a, r);
    };
    DnsSlot slot;
    EXPECT_EQ(request("https://h.example/", {.dns_slot = &slot, .network = net}), "{}");
    EXPECT_EQ(net->tried, (std::vector<std::string>{"::1", "127.0.0.1"}));

    net->tried.clear();
    net->on_exchange = [](const HttpsAttempt&, ResponseReader&) { return false; };
    EXPECT_EQ(outcome([&] { return request("https://h.example/", {.dns_slot = &slot, .network = net}); }),
              "connection:HTTPS connection unavailable");
    EXPECT_EQ(net->tried.size(), 3u);

    // An attempt that uses up the connection time (here the whole time) ends the search.
    net->tried.clear();
    ManualClock clock;
    net->on_exchange = [&clock](const HttpsAttempt& a, ResponseReader&) {
        // Moves the manual clock exactly to this attempt's connect deadline, using up all of the
        // connection time.
        clock.advance(std::chrono::duration<double>(a.connect_deadline - a.clock->steady_now()).count());
        return false;
    };
    EXPECT_EQ(outcome([&] {
                  return request("https://h.example/",
                                 {.timeout = 200ms, .dns_slot = &slot, .network = net, .clock = &clock});
              }),
              "timeout:");
    EXPECT_EQ(net->tried.size(), 1u);
}

// An exception from the sink reaches the caller with its own type and message. The exchange stops
// at the second chunk, so the third is never delivered.
TEST(HttpsRequest, SinkFailurePassesThroughUnchanged) {
    struct TooBig : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    auto net = std::make_shared<FakeNetwork>();
    int chunks = 0;
    net->on_exchange = [&](const HttpsAttempt&, ResponseReader& r) {
        r.headers(200, {{"Content-Length", "6"}});
        for (const char* part : {"ab", "cd", "ef"}) {
            ++chunks;
            r.body(part);
        }
        return true;
    };
    DnsSlot slot;
    auto sink = [](std::string_view chunk) {
        if (chunk == "cd") throw TooBig("artifact larger than announced");
    };
    try {
        request("https://h.example/", {.limit = 6, .sink = sink, .dns_slot = &slot, .network = net});
        FAIL() << "no failure";
    } catch (const TooBig& e) {
        EXPECT_STREQ(e.what(), "artifact larger than announced");
    }
    EXPECT_EQ(chunks, 2);
}

// The rules apply in this order: status, then size, then type. Duplicate lengths fail even when
// equal, and an overflowing or empty length fails. A sink skips the type check. With a 128-byte
// limit, one extra byte is too large, and a body shorter than Content-Length is incomplete.
TEST(HttpsRequest, ResponseRulesInTheirOrder) {
    struct Case {
        const char* name;
        int status;
        HeaderList fields;
        std::vector<std::string> chunks;
        bool sink;
        std::string expected;
    };
    const std::string json = "application/json";
    const std::vector<Case> cases = {
        {"status before size", 500, {{"Content-Length", "x"}}, {}, false, "rejection:HTTPS response refused"},
        {"size before type",
         200,
         {{"Content-Length", "-1"}, {"Content-Type", "text/html"}},
         {},
         false,
         "rejection:Invalid response size"},
        {"two lengths",
         200,
         {{"Content-Length", "2"}, {"Content-Length", "2"}, {"Content-Type", json}},
         {"{}"},
         false,
         "rejection:Invalid response size"},
        {"huge length",
         200,
         {{"Content-Length", "99999999999999999999999"}, {"Content-Type", json}},
         {},
         false,
         "rejection:Invalid response size"},
        {"empty length",
         200,
         {{"Content-Length", ""}, {"Content-Type", json}},
         {},
         false,
         "rejection:Invalid response size"},
        {"sink ignores type", 200, {{"Content-Type", "text/html"}}, {"ab"}, true, "ok:"},
        {"limit plus one",
         200,
         {{"Content-Type", json}},
         {std::string(128, 'a'), "b"},
         false,
         "rejection:Response too large"},
        {"short of length",
         200,
         {{"Content-Type", json}, {"Content-Length", "3"}},
         {"ab"},
         false,
         "rejection:Incomplete response"},
        {"no headers", 0, {}, {}, false, "connection:HTTPS response unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto net = std::make_shared<FakeNetwork>();
        net->on_exchange = [&](const HttpsAttempt&, ResponseReader& r) {
            // Status 0 stands for an exchange that reports success without ever sending headers.
            if (c.status == 0) return true;
            if (r.headers(c.status, c.fields)) return true;
            for (const auto& chunk : c.chunks)
                if (r.body(chunk)) break;
            return true;
        };
        DnsSlot slot;
        RequestOptions options{.limit = 128, .dns_slot = &slot, .network = net};
        if (c.sink) options.sink = [](std::string_view) {};
        EXPECT_EQ(outcome([&] { return request("https://h.example/", options); }), c.expected);
    }
}

}  // namespace
}  // namespace kelvora
