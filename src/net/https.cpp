/*
 * Performs one bounded HTTPS exchange. `request` and `request_reply` build a Reader with the total
 * deadline, derive a separate connect deadline, and hand both to `run`. `run` resolves the host on
 * a detached thread, then tries each resolved address through the Network until one connects. The
 * transport pushes status, headers and body chunks into the Reader, which enforces status, size,
 * type and framing rules by throwing, and after `run` returns, `finish` checks that the body is
 * complete. The Reader keeps references to the options and clock, so both must outlive it, as the
 * locals in the two entry points do.
 */
#include "net/https.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "core/text.h"
#include "net/url.h"

namespace kelvora {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Longest single wait in the lookup loop, so a passed deadline or a cancellation is noticed within
// about 50 ms even when no notification arrives.
constexpr std::chrono::milliseconds POLL_STEP{50};
// Upper bound for the lookup-and-connect budget when `connect_timeout` is absent; a shorter total
// timeout is used as it is.
constexpr std::chrono::milliseconds MAX_CONNECT_TIMEOUT{5000};

// The per-request rules for status, size, type and body, fed by the transport.
class Reader final : public ResponseReader {
public:
    // `whole_reply`: any status and type, and a long body is cut after limit + 1 bytes instead of refused.
    Reader(const RequestOptions& options, const Clock& clock, SteadyTime deadline, bool whole_reply = false)
        : options_(options), clock_(clock), deadline_(deadline), whole_reply_(whole_reply) {}

    // True once the total deadline passes or the caller's cancel flag is set; a null flag means
    // only the deadline counts.
    bool expired() const override {
        return clock_.steady_now() >= deadline_ || (options_.cancelled && options_.cancelled->load());
    }

    bool headers(int status, const HeaderList& fields) override {
        // Plain requests accept only 200, while whole replies keep any status for the caller.
        if (status != 200 && !whole_reply_) throw Rejection("HTTPS response refused");
        int lengths = 0, types = 0;
        bool transfer_coded = false;
        std::string length_text, type_text;
        for (const auto& [name, value] : fields) {
            if (ascii_iequals(name, "Content-Length")) {
                ++lengths;
                length_text = value;
            } else if (ascii_iequals(name, "Content-Type")) {
                ++types;
                type_text = value;
            } else if (ascii_iequals(name, "Transfer-Encoding")) {
                transfer_coded = true;
            }
        }
        if (lengths > 0) {
            // Two lengths would let two readers frame the body differently.
            if (lengths > 1 || length_text.empty() || length_text.size() > 19 ||
                !std::all_of(length_text.begin(), length_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                throw Rejection("Invalid response size");
            // At most 19 decimal digits get here, so stoull cannot overflow: the largest,
            // 9999999999999999999, is below 2^64 (about 1.8e19).
            std::uint64_t length = std::stoull(length_text);
            // A declared length over the limit fails before any body is read; in whole-reply mode
            // it is kept and the body is cut later instead.
            if (length > options_.limit && !whole_reply_) throw Rejection("Invalid response size");
            content_length_ = length;
        }
        status_ = status;
        fields_ = fields;
        // With a sink the body is raw bytes, so only JSON replies are type-checked: the part
        // before ';' is compared after strip_ascii, and a missing or repeated Content-Type fails.
        if (!options_.sink && !whole_reply_) {
            std::string_view media = type_text;
            media = media.substr(0, media.find(';'));
            if (types != 1 || strip_ascii(media) != "application/json") throw Rejection("Invalid response type");
        }
        seen_headers_ = true;
        // The body counts as framed only with Content-Length and no Transfer-Encoding; returning
        // true tells the transport that a zero-length body is already complete.
        framed_ = content_length_.has_value() && !transfer_coded;
        return framed_ && *content_length_ == 0;
    }

    bool body(std::string_view chunk) override {
        if (expired()) throw TimeoutFailure("");
        if (whole_reply_) {
            // Whole replies keep at most limit + 1 bytes. With limit 10, 8 bytes received and a
            // 5-byte chunk, only 3 bytes are taken, received becomes 11, and returning true ends
            // the exchange. Chunks that stay within the limit fall through to the normal checks.
            chunk = chunk.substr(0, options_.limit + 1 - received_);
            if (received_ + chunk.size() > options_.limit) {
                received_ += chunk.size();
                result_.append(chunk);
                return true;
            }
        }
        received_ += chunk.size();
        if (received_ > options_.limit) throw Rejection("Response too large");
        // More bytes than Content-Length declared means the framing is broken.
        if (framed_ && received_ > *content_length_) throw Rejection("Incomplete response");
        // Empty chunks never reach the sink, and with a sink the result stays empty, so `request`
        // returns "".
        if (options_.sink) {
            if (!chunk.empty()) options_.sink(chunk);
        } else {
            result_.append(chunk);
        }
        return framed_ && received_ == *content_length_;
    }

    [[noreturn]] void broken() override {
        // A framed body that ended early is a rejection unless it was cut at limit + 1 on purpose;
        // any other break is a connection failure.
        if (framed_ && received_ < *content_length_ && !cut_short()) throw Rejection("Incomplete response");
        throw ConnectionFailure("HTTPS response unavailable");
    }

    // Runs after `run` returns. A passed deadline still counts as a timeout, no headers means the
    // exchange never answered, and a body not matching Content-Length is rejected unless it was
    // cut short.
    std::string finish() {
        if (expired()) throw TimeoutFailure("");
        if (!seen_headers_) throw ConnectionFailure("HTTPS response unavailable");
        if (content_length_ && received_ != *content_length_ && !cut_short()) throw Rejection("Incomplete response");
        return std::move(result_);
    }

    HttpReply finish_reply() {
        std::string body = finish();
        return HttpReply{status_, std::move(fields_), std::move(body)};
    }

private:
    // True only in whole-reply mode once more than limit bytes arrived, meaning the body was
    // truncated on purpose.
    bool cut_short() const { return whole_reply_ && received_ > options_.limit; }

    const RequestOptions& options_;
    const Clock& clock_;
    SteadyTime deadline_;
    bool whole_reply_;
    int status_ = 0;
    HeaderList fields_;
    bool seen_headers_ = false;
    bool framed_ = false;
    std::optional<std::uint64_t> content_length_;
    std::uint64_t received_ = 0;
    std::string result_;
};

using Addresses = std::vector<std::pair<int, std::string>>;

// Shared with the lookup thread, which may outlive the request.
struct LookupBox {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::variant<Addresses, std::string>> answer;
};

Addresses lookup(const std::shared_ptr<Network>& network, const std::string& host, DnsSlot& slot, const Clock& clock,
                 SteadyTime connect_deadline, const Reader& reader) {
    // Does not wait for the slot: while an earlier lookup on it still runs, even one whose request
    // has already ended, this request fails at once.
    auto permit = slot.try_take();
    if (!permit) throw TimeoutFailure("Resolver busy");
    auto box = std::make_shared<LookupBox>();
    try {
        // The thread holds shared copies of the network and the box, so it can finish after
        // `lookup` has thrown and returned; its answer is then stored and dropped with the box.
        std::thread([network, host, box, permit = std::move(*permit)]() mutable {
            pthread_setname_np(pthread_self(), "Kelvora DNS");
            std::variant<Addresses, std::string> answer;
            try {
                answer = network->resolve(host);
            } catch (const std::exception& ex) {
                // Resolver failures travel as text and become a ConnectionFailure on the waiting
                // side.
                answer = std::string(ex.what());
            } catch (...) {
                answer = std::string("Name lookup failed");
            }
            // The permit goes back before the answer, so a request that follows this one on the same
            // slot never finds it still taken.
            { DnsSlot::Permit returned = std::move(permit); }
            {
                std::lock_guard lock(box->mutex);
                box->answer = std::move(answer);
            }
            box->ready.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        throw ConnectionFailure("Name lookup failed");
    }
    // Waits in slices of at most POLL_STEP that end at the connect deadline. `wait_until_s` takes
    // the slice end as seconds of steady time, and the predicate also wakes for cancellation or
    // the total deadline, both reported as TimeoutFailure.
    std::unique_lock lock(box->mutex);
    while (!box->answer) {
        SteadyTime now = clock.steady_now();
        if (now >= connect_deadline) throw TimeoutFailure("DNS deadline");
        if (reader.expired()) throw TimeoutFailure("");
        SteadyTime step_end = std::min<SteadyTime>(now + POLL_STEP, connect_deadline);
        clock.wait_until_s(box->ready, lock, std::chrono::duration<double>(step_end.time_since_epoch()).count(),
                           [&] { return box->answer.has_value() || reader.expired(); });
    }
    if (auto* error = std::get_if<std::string>(&*box->answer)) throw ConnectionFailure(*error);
    return std::get<Addresses>(*box->answer);
}

}  // namespace

// Each slot function owns a separate function-local static, so lookups on the default, update and
// usage slots never hold each other's permit.
DnsSlot& default_dns_slot() {
    static DnsSlot slot;
    return slot;
}

DnsSlot& update_dns_slot() {
    static DnsSlot slot;
    return slot;
}

DnsSlot& usage_dns_slot() {
    static DnsSlot slot;
    return slot;
}

namespace {

// Lookup, connection and exchange under one deadline; the reader decides what the answer must be.
void run(const HttpsUrlParts& parts, const RequestOptions& options, const Clock& clock, Reader& reader,
         SteadyTime connect_deadline) {
    auto network = options.network ? options.network : system_network();
    DnsSlot& slot = options.dns_slot ? *options.dns_slot : default_dns_slot();
    // Cancellation before any work is Interrupted, unlike cancellation during the exchange, which
    // surfaces as TimeoutFailure.
    if (options.cancelled && options.cancelled->load()) throw Interrupted("");

    Addresses addresses = lookup(network, parts.host, slot, clock, connect_deadline, reader);
    HttpsAttempt attempt;
    attempt.host = parts.host;
    attempt.target = parts.target;
    // A sink means raw bytes are expected; otherwise the peer is asked for JSON.
    attempt.accept = options.sink ? "application/octet-stream" : "application/json";
    attempt.body = options.body ? &*options.body : nullptr;
    attempt.content_type = options.content_type;
    attempt.connect_deadline = connect_deadline;
    attempt.clock = &clock;
    bool connected = false;
    // Addresses are tried in resolver order. A false from exchange means no connection was made,
    // so the next one is tried, while a throw from it or the reader ends the request.
    for (const auto& [family, address] : addresses) {
        if (clock.steady_now() >= connect_deadline) throw TimeoutFailure("Connect deadline");
        if (reader.expired()) throw TimeoutFailure("");
        attempt.family = family;
        attempt.address = address;
        if (network->exchange(attempt, reader)) {
            connected = true;
            break;
        }
        // After a failed attempt, a passed connect deadline stops further tries; the code below
        // then reports a timeout only if the total deadline or cancellation explains it.
        if (clock.steady_now() >= connect_deadline) break;
    }
    if (!connected) {
        if (reader.expired()) throw TimeoutFailure("");
        throw ConnectionFailure("HTTPS connection unavailable");
    }
}

SteadyTime connect_deadline_of(const RequestOptions& options, SteadyTime start) {
    // With timeout 2000 ms the connect budget is 2000 ms, and with 30000 ms it is 5000 ms. An
    // explicit connect_timeout is used even when it exceeds timeout.
    return start + options.connect_timeout.value_or(std::min(options.timeout, MAX_CONNECT_TIMEOUT));
}

}  // namespace

std::string request(std::string_view url, const RequestOptions& options) {
    HttpsUrlParts parts = split_https_url(url);
    const Clock& clock = options.clock ? *options.clock : system_clock();
    SteadyTime start = clock.steady_now();
    Reader reader(options, clock, start + options.timeout);
    run(parts, options, clock, reader, connect_deadline_of(options, start));
    return reader.finish();
}

HttpReply request_reply(std::string_view url, const RequestOptions& options) {
    HttpsUrlParts parts = split_https_url(url);
    RequestOptions whole = options;
    // Clearing the sink makes the reader keep the body and makes `run` send the JSON Accept
    // header.
    whole.sink = nullptr;
    const Clock& clock = whole.clock ? *whole.clock : system_clock();
    SteadyTime start = clock.steady_now();
    Reader reader(whole, clock, start + whole.timeout, true);
    run(parts, whole, clock, reader, connect_deadline_of(whole, start));
    return reader.finish_reply();
}

}  // namespace kelvora
