/*
 * Tests the report upload path. validate_response turns an HTTP answer into an UploadResult, and
 * retry_delay reads a Retry-After value as seconds or as a date. UploadResult maps each code to a
 * user message, and submit wraps a transport callable, checking payload size and the cancel flag
 * around the call and mapping thrown failures to codes. A ManualClock pinned to noon keeps
 * reference-date and Retry-After checks repeatable. The last two tests run https_post against a
 * Network whose lookup blocks, showing that a cancel or the clock passing the connect timeout ends
 * the upload, and that the lookup's DNS permit is returned afterwards.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "diagnostics/report_upload.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// A valid reference, as the cases below show, has an eight-digit date that must exist on the
// calendar and 32 upper-case hex digits. A wrong date, lower-case hex or a shorter tail makes the
// answer INVALID_ACKNOWLEDGEMENT.
const std::string REFERENCE = "KV-20261001-0123456789ABCDEF0123456789ABCDEF";
const std::string JSON_TYPE = "application/json";

// A fixed wall-clock instant. The Retry-After dates in RetryDelay are measured against it, so a
// date two minutes later maps to a known number of seconds.
std::chrono::system_clock::time_point noon() {
    using namespace std::chrono;
    return sys_days(year(2026) / 10 / 1) + hours(12);
}

// The code is spliced in unescaped, so only plain code strings give valid JSON.
std::string error_body(const std::string& code) { return R"({"status":"error","error":{"code":")" + code + "\"}}"; }

// Builds the exact receipt shape: three members in this order, with schema_version as the integer
// 1.
std::string receipt_body(const std::string& reference) {
    return R"({"status":"received","schema_version":1,"reference":")" + reference + "\"}";
}

// Pads with trailing spaces, which JSON ignores. A receipt that is valid in every other way is
// then rejected only for its length, as in the 8,193-byte case.
std::string padded(std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
}

// Field order is reference, code, retry delay in seconds, retryable.
UploadResult expect(std::string reference, std::string code, int seconds, bool retryable) {
    return UploadResult{std::move(reference), std::move(code), seconds, retryable};
}

TEST(ValidateResponse, ReceiptsErrorsAndEverythingElse) {
    ManualClock clock(0, noon());
    // This is the result for any answer that is neither an exact receipt nor a known error
    // matching its status. It is retryable with no delay.
    const UploadResult invalid_now = expect("", "INVALID_ACKNOWLEDGEMENT", 0, true);
    struct Case {
        const char* what;
        HttpResponse response;
        UploadResult expected;
    };
    // The JSON type is matched without regard to case or surrounding spaces, and parameters such
    // as a charset are allowed. Extra or repeated members at any depth, a non-integer
    // schema_version, non-UTF-8 bytes or a non-object body all make the answer invalid. A 200 that
    // carries an error body is invalid too.
    const std::vector<Case> cases = {
        {"receipt", {200, JSON_TYPE, receipt_body(REFERENCE)}, expect(REFERENCE, "", 0, false)},
        {"receipt, JSON type in capitals with a charset",
         {200, " Application/JSON ; charset=utf-8", receipt_body(REFERENCE)},
         expect(REFERENCE, "", 0, false)},
        {"30th of February",
         {200, JSON_TYPE, receipt_body("KV-20260230-0123456789ABCDEF0123456789ABCDEF")},
         invalid_now},
        {"29th of February in a leap year",
         {200, JSON_TYPE, receipt_body("KV-20280229-0123456789ABCDEF0123456789ABCDEF")},
         expect("KV-20280229-0123456789ABCDEF0123456789ABCDEF", "", 0, false)},
        {"lower-case hex", {200, JSON_TYPE, receipt_body("KV-20261001-0123456789abcdef0123456789ABCDEF")}, invalid_now},
        {"short hex", {200, JSON_TYPE, receipt_body("KV-20261001-0123456789ABCDEF")}, invalid_now},
        {"extra member",
         {200, JSON_TYPE, R"({"status":"received","schema_version":1,"reference":")" + REFERENCE + R"(","x":1})"},
         invalid_now},
        {"repeated reference",
         {200, JSON_TYPE,
          R"({"status":"received","schema_version":1,"reference":")" + REFERENCE + R"(","reference":")" + REFERENCE +
              "\"}"},
         invalid_now},
        {"schema version as text",
         {200, JSON_TYPE, R"({"status":"received","schema_version":"1","reference":")" + REFERENCE + "\"}"},
         invalid_now},
        {"schema version true",
         {200, JSON_TYPE, R"({"status":"received","schema_version":true,"reference":")" + REFERENCE + "\"}"},
         invalid_now},
        {"schema version 1.0",
         {200, JSON_TYPE, R"({"status":"received","schema_version":1.0,"reference":")" + REFERENCE + "\"}"},
         invalid_now},
        {"an error answer with 200", {200, JSON_TYPE, error_body("RECEIVER_BUSY")}, invalid_now},
        {"a receipt as text/html", {200, "text/html", receipt_body(REFERENCE)}, invalid_now},
        {"no content type", {200, "", receipt_body(REFERENCE)}, invalid_now},
        {"8,193 bytes", {200, JSON_TYPE, padded(receipt_body(REFERENCE), 8193)}, invalid_now},
        {"busy, retry after 120",
         {503, JSON_TYPE, error_body("RECEIVER_BUSY"), "120"},
         expect("", "RECEIVER_BUSY", 120, true)},
        {"busy without Retry-After",
         {503, JSON_TYPE, error_body("RECEIVER_BUSY")},
         expect("", "RECEIVER_BUSY", 60, true)},
        {"429 code with 503",
         {503, JSON_TYPE, error_body("RATE_LIMITED"), "30"},
         expect("", "INVALID_ACKNOWLEDGEMENT", 30, true)},
        {"rate limited for more than a day",
         {429, JSON_TYPE, error_body("RATE_LIMITED"), "100000"},
         expect("", "RATE_LIMITED", 86400, false)},
        {"invalid answer asking for a day",
         {429, "text/html", "<html>", "86400"},
         expect("", "INVALID_ACKNOWLEDGEMENT", 86400, false)},
        {"sensitive content",
         {422, JSON_TYPE, error_body("SENSITIVE_CONTENT"), "30"},
         expect("", "SENSITIVE_CONTENT", 0, false)},
        {"404 of another shape", {404, JSON_TYPE, R"({"detail":"Not Found"})"}, invalid_now},
        {"404 as an HTML page", {404, "text/html", "<h1>Not Found</h1>"}, invalid_now},
        {"unknown code", {400, JSON_TYPE, error_body("TEAPOT")}, invalid_now},
        {"code of another kind", {400, JSON_TYPE, R"({"status":"error","error":{"code":400}})"}, invalid_now},
        {"error with an extra member",
         {400, JSON_TYPE, R"({"status":"error","error":{"code":"INVALID_ZIP","detail":"x"}})"},
         invalid_now},
        {"repeated key at depth two",
         {400, JSON_TYPE, R"({"status":"error","error":{"code":"INVALID_ZIP","code":"INVALID_ZIP"}})"},
         invalid_now},
        {"known error", {400, JSON_TYPE, error_body("INVALID_ZIP")}, expect("", "INVALID_ZIP", 0, false)},
        {"not UTF-8", {400, JSON_TYPE, "{\"status\":\"error\xff\"}"}, invalid_now},
        {"an array", {400, JSON_TYPE, "[]"}, invalid_now},
        {"a redirect", {301, "text/html", "moved"}, invalid_now},
    };
    // The case name is printed on failure, so a broken case can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(validate_response(c.response, clock), c.expected) << c.what;
}

// Plain seconds may have surrounding spaces and are clamped to 1..86400, so "0" gives 1. Negative,
// fractional, unparsable, empty or overflowing text falls back to 60. HTTP dates count from noon:
// 12:02:00 gives 121 with or without GMT, 14:02 at +0200 is the same instant, a past date gives 1
// and a far one is capped at 86400.
TEST(RetryDelay, SecondsDatesAndFallbacks) {
    ManualClock clock(0, noon());
    struct Case {
        const char* text;
        int seconds;
    };
    const std::vector<Case> cases = {
        {"120", 120},
        {" 7 ", 7},
        {"0", 1},
        {"86401", 86400},
        {"99999999999999999999999", 60},
        {"", 60},
        {"soon", 60},
        {"-5", 60},
        {"1.5", 60},
        {"Thu, 01 Oct 2026 12:02:00 GMT", 121},
        {"Thu, 01 Oct 2026 12:02:00", 121},  // no zone counts as UTC
        {"Thu, 01 Oct 2026 14:02:00 +0200", 121},
        {"Wed, 30 Sep 2026 12:00:00 GMT", 1},
        {"Fri, 01 Jan 2027 00:00:00 GMT", 86400},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_delay(c.text, clock), c.seconds) << c.text;
}

// Several codes share one message, so the table checks the grouping rather than one text per code.
// received() is true for a reference with no code and false once a code is set, even with a
// reference. The receiver URL must use https and end in the reports path.
TEST(UploadResult, MessagesByCode) {
    const std::string unconfirmed =
        "Receipt could not be confirmed. Trying again sends exactly the same report. You can also save it.";
    const std::string rejected =
        "The receiver could not accept this report. Save it for support, or prepare and review a new report.";
    const std::string unavailable =
        "Kelvora Support is temporarily unavailable. Wait before trying again, or save the report.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"UNSUPPORTED_SCHEMA", "Support has not enabled this report format yet. Save the report to share it later."},
        {"RATE_LIMITED", "Too many reports were sent. Wait before trying again, or save the report."},
        {"TIMEOUT", unconfirmed},
        {"CANCELLED", unconfirmed},
        {"CONNECTION_FAILED", unconfirmed},
        {"INVALID_ACKNOWLEDGEMENT", unconfirmed},
        {"SENSITIVE_CONTENT",
         "The receiver detected sensitive information. Edit the description and review a new report."},
        {"INVALID_ZIP", rejected},
        {"UPLOAD_TOO_LARGE", rejected},
        {"DIAGNOSTIC_TOO_LARGE", rejected},
        {"UNSAFE_STORAGE_CONFIGURATION", unavailable},
        {"RECEIVER_BUSY", unavailable},
        {"NOT_FOUND", "Kelvora Support could not be reached safely. You can save the report and try later."},
        {"HTTPS_REQUIRED", "Kelvora Support could not be reached safely. You can save the report and try later."},
    };
    // The reference, delay and retryable fields are fixed here, so each message depends only on
    // the code.
    for (const auto& [code, message] : cases) EXPECT_EQ(expect("", code, 0, false).message(), message) << code;
    EXPECT_TRUE(expect(REFERENCE, "", 0, false).received());
    EXPECT_FALSE(expect(REFERENCE, "TIMEOUT", 0, true).received());
    EXPECT_TRUE(report_receiver_url().starts_with("https://")) << report_receiver_url();
    EXPECT_TRUE(report_receiver_url().ends_with("/api/v1/reports")) << report_receiver_url();
}

// Only the payload varies between tests. The id and the empty middle field are placeholders.
ReportSnapshot snapshot_of(std::string payload) { return ReportSnapshot{"id", {}, std::move(payload)}; }

TEST(Submit, OutcomesOfTheTransport) {
    std::atomic<bool> cancelled{false};
    int calls = 0;
    // Returns a transport that counts its calls and answers with a fixed response. The response is
    // captured by value, so each transport keeps its own copy.
    auto answering = [&](HttpResponse response) {
        return [&calls, response](const std::string&, const std::atomic<bool>&) {
            ++calls;
            return response;
        };
    };
    // The generic parameter lets one helper throw any failure type. The explicit return type is
    // needed because the body only throws.
    auto throwing = [&](auto failure) {
        return [&calls, failure](const std::string&, const std::atomic<bool>&) -> HttpResponse {
            ++calls;
            throw failure;
        };
    };
    // An empty payload and one byte over MAX_UPLOAD_BYTES are both refused as UPLOAD_TOO_LARGE
    // before the transport runs. Exactly MAX_UPLOAD_BYTES is accepted, as the call after the count
    // check shows.
    EXPECT_EQ(submit(snapshot_of(""), cancelled, answering({})), expect("", "UPLOAD_TOO_LARGE", 0, false));
    EXPECT_EQ(submit(snapshot_of(std::string(MAX_UPLOAD_BYTES + 1, 'z')), cancelled, answering({})),
              expect("", "UPLOAD_TOO_LARGE", 0, false));
    // Zero calls proves that the size limit is enforced before any sending.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(submit(snapshot_of(std::string(MAX_UPLOAD_BYTES, 'z')), cancelled,
                     answering({200, JSON_TYPE, receipt_body(REFERENCE)})),
              expect(REFERENCE, "", 0, false));
    // Interrupted maps to CANCELLED and TimeoutFailure to TIMEOUT. ConnectionFailure and Rejection
    // both map to CONNECTION_FAILED, and all four are retryable with no delay.
    EXPECT_EQ(submit(snapshot_of("z"), cancelled, throwing(Interrupted(""))), expect("", "CANCELLED", 0, true));
    EXPECT_EQ(submit(snapshot_of("z"), cancelled, throwing(TimeoutFailure(""))), expect("", "TIMEOUT", 0, true));
    EXPECT_EQ(submit(snapshot_of("z"), cancelled, throwing(ConnectionFailure("x"))),
              expect("", "CONNECTION_FAILED", 0, true));
    EXPECT_EQ(submit(snapshot_of("z"), cancelled, throwing(Rejection("Incomplete response"))),
              expect("", "CONNECTION_FAILED", 0, true));
    // Five calls: the full-size upload plus the four throwing transports.
    EXPECT_EQ(calls, 5);

    // Set before: nothing is sent. Set while it ran: whatever came back is unconfirmed.
    cancelled = true;
    EXPECT_EQ(submit(snapshot_of("z"), cancelled, answering({})), expect("", "CANCELLED", 0, true));
    // The count is unchanged, so a flag set before submit stops the transport from being called at
    // all.
    EXPECT_EQ(calls, 5);
    cancelled = false;
    // Sets the flag during the exchange and still returns a valid receipt. submit reports
    // CANCELLED and drops the reference, so the flag is read again after the transport returns.
    auto cancelling = [&](const std::string&, const std::atomic<bool>&) {
        cancelled = true;
        return HttpResponse{200, JSON_TYPE, receipt_body(REFERENCE)};
    };
    EXPECT_EQ(submit(snapshot_of("z"), cancelled, cancelling), expect("", "CANCELLED", 0, true));
}

// A lookup that never answers on its own: the cancel still ends the upload at once, and the deadline
// without a cancel.
class StalledResolver final : public Network {
public:
    // Blocks for up to 5 s until release, then throws ConnectionFailure. An upload that ends
    // sooner was therefore ended by the cancel or the timeout, not by the lookup.
    std::vector<std::pair<int, std::string>> resolve(const std::string&) override {
        std::unique_lock lock(mutex_);
        // The predicate handles spurious wakeups and a release that happens before the wait
        // begins.
        released_.wait_for(lock, 5s, [&] { return release_; });
        throw ConnectionFailure("lookup released");
    }
    // Never reached in these tests, because resolve always throws first.
    bool exchange(const HttpsAttempt&, ResponseReader&) override { return false; }
    // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
    // miss the release.
    void release() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

// Polls for up to 200 × 5 ms = 1 s. A permit only becomes available once the released lookup has
// given its own back, so a leak fails the test here.
void wait_for_slot() {
    for (int i = 0; i < 200; ++i) {
        if (default_dns_slot().try_take()) return;
        std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the lookup never returned its permit";
}

TEST(HttpsPost, CancelEndsAStalledLookup) {
    auto resolver = std::make_shared<StalledResolver>();
    std::atomic<bool> cancelled{false};
    // No clock is given here, so only the cancel can end the stalled lookup well before its
    // deadline.
    UploadEndpoint endpoint{"https://receiver.invalid/api/v1/reports", resolver};
    // Cancels after 100 ms while the lookup is still blocked.
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancelled = true;
    });
    auto start = std::chrono::steady_clock::now();
    // Wraps https_post as the transport, so submit's cancel and error mapping apply to a real
    // HTTPS attempt.
    UploadResult result = submit(snapshot_of("z"), cancelled, [&](const std::string& payload, const auto& flag) {
        return https_post(payload, flag, endpoint);
    });
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    // Released only after the upload returned, which proves that submit did not wait for the
    // lookup. The release lets the blocked thread finish and hand back its DNS permit.
    resolver->release();
    EXPECT_EQ(result, expect("", "CANCELLED", 0, true));
    EXPECT_LT(took, 1500ms);  // far below the 30 s deadline a lookup would otherwise run to
    wait_for_slot();
}

// Advancing the injected clock by 8 s while the lookup is blocked ends the upload as TIMEOUT. The
// connect deadline is therefore read from this clock and is no longer than 8 s.
TEST(HttpsPost, LookupIsBoundByTheConnectTimeout) {
    auto resolver = std::make_shared<StalledResolver>();
    ManualClock clock;
    std::atomic<bool> cancelled{false};
    // The endpoint holds a pointer to the clock, so the clock must outlive the submit call.
    UploadEndpoint endpoint{"https://receiver.invalid/api/v1/reports", resolver, &clock};
    std::thread mover([&] {
        std::this_thread::sleep_for(50ms);
        clock.advance(8.0);
    });
    UploadResult result = submit(snapshot_of("z"), cancelled, [&](const std::string& payload, const auto& flag) {
        return https_post(payload, flag, endpoint);
    });
    mover.join();
    resolver->release();
    // Retryable like other timeouts, with no delay.
    EXPECT_EQ(result, expect("", "TIMEOUT", 0, true));
    wait_for_slot();
}

}  // namespace
}  // namespace kelvora
