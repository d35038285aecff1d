// Optional, pseudonymous usage statistics: with the user's consent, a count of launches and of active days,
// linked by a random installation ID and nothing else. Off by default; sends only from beta builds.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/app.h"
#include "core/clock.h"
#include "core/json.h"
#include "net/https.h"

namespace kelvora {

inline constexpr std::size_t MAX_TELEMETRY_PAYLOAD = 1024;
inline constexpr std::size_t MAX_CONSENT_FILE = 1024;
inline constexpr int TELEMETRY_NOTICE_VERSION = 2;
inline constexpr std::string_view TELEMETRY_PATH = "/wp-json/kelvora/v1/telemetry";
inline constexpr std::string_view TELEMETRY_ACCEPTED = R"({"schema_version":2,"status":"accepted"})";
inline constexpr std::uint64_t TELEMETRY_RESPONSE_LIMIT = 128;
inline constexpr std::chrono::milliseconds TELEMETRY_TIMEOUT{3000};
inline constexpr double TELEMETRY_RETRY_PAUSE_S = 0.25;
inline constexpr const char* DEFAULT_OS_RELEASE = "/etc/os-release";

/// Posts one payload and returns the answer's body; the default is the bounded HTTPS request.
using TelemetrySend = std::function<std::string(const std::string& url, const RequestOptions& options)>;

/// The statistics endpoint of a build of `version`: present only for the beta channel.
std::optional<std::string> telemetry_endpoint(std::string_view version, std::string_view website_host);

/// The website's host name this program was built with.
const std::string& build_website_host();

/// The coarse distribution name and version in os-release text (key=value lines).
std::pair<std::string, std::string> coarse_distribution(std::string_view os_release);

/// Checks payload bytes against every rule of the statistics format; returns the parsed object or throws
/// Rejection with the rule's text.
Json validate_payload(std::string_view payload);

struct TelemetryOptions {
    std::filesystem::path root;          // empty: "telemetry" in the state directory
    TelemetrySend send;                  // empty: the bounded HTTPS request
    std::function<std::string()> today;  // local date YYYY-MM-DD; empty: the local date
    std::optional<std::string> endpoint = telemetry_endpoint(APP_VERSION, build_website_host());
    std::string website_host = build_website_host();  // the only host the endpoint may name
    std::string version{APP_VERSION};                 // the program's version
    std::filesystem::path os_release = DEFAULT_OS_RELEASE;
    const Clock* clock = nullptr;  // paces the retry; system clock when absent
};

class Telemetry {
public:
    /// Loads the consent file; a missing, unreadable or malformed one leaves sharing off.
    explicit Telemetry(TelemetryOptions options = {});
    /// Cancels and joins any send in progress.
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    /// Stores the user's choice (and the current notice); `reset` also replaces or clears the ID. Throws
    /// std::system_error when the file cannot be written; sharing is then off.
    void consent(bool enabled, bool reset = false);
    /// Replaces the installation ID; throws like `consent`.
    void reset_identifier();
    /// The payload for now, counting today as active; absent when there is nothing to send or no consent.
    /// Throws std::system_error when the day cannot be recorded.
    std::optional<std::string> payload(bool launch = true);
    /// A launch and a periodic activity tick: each may start one send in the background and returns at once.
    void started() { dispatch(true); }
    void active() { dispatch(false); }
    /// Cancels any send in progress and waits for it to end.
    void stop();
    /// Waits for a send in progress to end by itself.
    void wait_for_send();

    std::pair<std::string, std::string> distribution() const;

    bool enabled() const;
    std::string installation_id() const;
    std::string last_day() const;
    int notice_version() const;
    std::filesystem::path consent_file() const { return root_ / "consent.json"; }

private:
    void load() noexcept;
    void save();
    std::string today() const;
    void save_choice();
    std::optional<std::string> payload_locked(bool launch);
    void dispatch(bool launch);
    void send(std::shared_ptr<std::atomic<bool>> cancelled, bool launch) noexcept;
    std::optional<std::string> claim_payload(const std::atomic<bool>& cancelled, bool launch);
    void post(const std::string& body, const std::atomic<bool>* cancelled);

    std::filesystem::path root_;
    TelemetrySend send_;
    std::function<std::string()> today_;
    std::optional<std::string> endpoint_;
    std::string website_host_;
    std::string version_;
    std::filesystem::path os_release_;
    const Clock* clock_;

    mutable std::recursive_mutex mutex_;
    bool enabled_ = false;
    std::string installation_id_;
    std::string last_day_;
    int notice_version_ = 0;
    std::string reported_id_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::thread sender_;
    std::atomic<bool> sending_{false};
};

}  // namespace kelvora
