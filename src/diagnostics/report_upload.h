// Sending one reviewed report snapshot to the report receiver: one HTTPS POST per user action, never
// repeated by itself, and only a strictly valid receipt counts as received.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "diagnostics/report_snapshot.h"
#include "net/https.h"

namespace kelvora {

inline constexpr std::string_view REPORT_PATH = "/api/v1/reports";
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{8000};
inline constexpr std::chrono::milliseconds OVERALL_TIMEOUT{30000};
inline constexpr std::size_t MAX_RESPONSE_BYTES = 8192;
inline constexpr int MAX_RETRY_SECONDS = 86400;

/// "https://{receiver host}/api/v1/reports", the host being a build setting.
std::string report_receiver_url();

struct HttpResponse {
    int status = 0;
    std::string content_type;  // "" when absent
    std::string body;          // at most 8193 bytes
    std::string retry_after;   // "" when absent
};

/// Sends the payload and returns the answer; throws Interrupted (cancelled), TimeoutFailure or another
/// ConnectionFailure / Rejection.
using Transport = std::function<HttpResponse(const std::string& payload, const std::atomic<bool>& cancelled)>;

/// Where and how `https_post` sends; tests point it at a loopback server.
struct UploadEndpoint {
    std::string url = report_receiver_url();
    std::shared_ptr<Network> network;  // the system network when absent
    const Clock* clock = nullptr;      // the system clock when absent
};

/// POST of the payload as application/zip with Accept application/json and nothing identifying, within
/// 8 s for name lookup and connecting and 30 s for everything; cancellation ends it within about 50 ms,
/// a lookup included.
HttpResponse https_post(const std::string& payload, const std::atomic<bool>& cancelled, const UploadEndpoint& endpoint);
HttpResponse https_post(const std::string& payload, const std::atomic<bool>& cancelled);

struct UploadResult {
    std::string reference;
    std::string error_code;
    int retry_seconds = 0;
    bool retryable = false;

    bool received() const { return !reference.empty() && error_code.empty(); }
    /// The user's text for the error code.
    std::string_view message() const;
    bool operator==(const UploadResult&) const = default;
};

/// The HTTP status that must accompany a receiver error code; 0 for a code the receiver does not send.
int error_status(std::string_view code);

/// Whole seconds to wait from a Retry-After value (seconds or an HTTP date), 1..86400; 60 when it is empty,
/// unreadable or out of range.
int retry_delay(std::string_view text, const Clock& clock = system_clock());

/// What an answer proves: a receipt, a known error, or an unconfirmed upload.
UploadResult validate_response(const HttpResponse& response, const Clock& clock = system_clock());

/// One attempt through `transport` (https_post to the receiver when empty); never throws.
UploadResult submit(const ReportSnapshot& snapshot, const std::atomic<bool>& cancelled, const Transport& transport = {},
                    const Clock& clock = system_clock());

}  // namespace kelvora
