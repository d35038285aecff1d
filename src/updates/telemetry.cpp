/*
 * Keeps the user's opt-in choice for anonymous usage statistics and, when allowed, sends a small
 * report in the background. The constructor loads the consent record (enabled flag, random
 * installation ID, last counted day, accepted notice version); consent() and reset_identifier()
 * change it and write it back. dispatch() starts one sender thread, which claims a payload under
 * the mutex, counts the day, saves, and then posts with one retry. Every member is guarded by
 * mutex_ except sending_. Each send holds its own cancellation flag; a change of choice or stop()
 * sets that flag, and stop() joins the thread.
 */
#include "updates/telemetry.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/posix_file.h"
#include "core/text.h"
#include "net/metadata.h"
#include "updates/build_config.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

constexpr const char* CONSENT_FILE = "consent.json";
// os-release is read up to this many bytes; anything longer is cut off rather than refused.
constexpr std::size_t MAX_OS_RELEASE = 65536;
constexpr const char* VENDOR_OS_RELEASE = "/usr/lib/os-release";
// The retry pause is slept in slices of this length, so a cancellation is noticed within about
// that time.
constexpr double CANCEL_POLL_S = 0.05;
constexpr std::uint64_t MAX_VERSION_NUMBER = 9999;

// The only distribution names ever reported; any other ID becomes "other".
const std::set<std::string, std::less<>> DISTRIBUTIONS = {
    "pop",    "arch",    "other",    "rocky",     "zorin",     "debian",     "fedora",
    "ubuntu", "manjaro", "opensuse", "almalinux", "linuxmint", "elementary",
};

// 16 random bytes as 32 lowercase hex digits, the exact form is_random_id accepts. Throws instead
// of falling back when OpenSSL has no randomness.
std::string random_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::system_error(std::make_error_code(std::errc::io_error), "No random source for the installation ID");
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Uppercase hex is refused, so only the form random_id produces passes.
bool is_random_id(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The pattern checks only the shape; ok() then refuses impossible days, such as a 30th day in
// month 02.
bool is_calendar_date(const std::string& text) {
    static const std::regex form("[0-9]{4}-[0-9]{2}-[0-9]{2}");
    if (!std::regex_match(text, form)) return false;
    std::chrono::year_month_day date{std::chrono::year(std::stoi(text.substr(0, 4))),
                                     std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                     std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
    return date.ok();
}

// tm_year counts from 1900 and tm_mon from zero, hence the offsets. Returns an empty string when
// localtime_r fails.
std::string local_date(const Clock& clock) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return "";
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// os-release values may be quoted, with shell escapes inside double quotes.
std::string unquote(std::string_view value) {
    // Only a value whose two ends carry the same quote is unquoted. Inside double quotes a
    // backslash is dropped and the next character kept, so "a\"b" gives a"b. A trailing lone
    // backslash is kept. Single-quoted text is taken as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        if (quote == '\'') return std::string(value);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

// Every line is scanned and the last line with the key wins. Blank lines, lines starting with #
// and lines without '=' are skipped. A missing key gives "".
std::string os_release_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = strip_ascii(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || strip_ascii(line.substr(0, eq)) != key) continue;
        found = unquote(strip_ascii(line.substr(eq + 1)));
    }
    return found.value_or("");
}

// A short file only sets eof and fail, so bad() alone marks a real read error. gcount() trims the
// buffer to the bytes actually read.
std::optional<std::string> read_os_release(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_OS_RELEASE, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::optional<std::string> read_consent(const fs::path& root) {
    UniqueFd dir = open_folder(root, false);
    if (!dir) return std::nullopt;
    auto data = read_regular_at(dir.get(), CONSENT_FILE, MAX_CONSENT_FILE);
    // Anything longer than the limit counts as no consent record at all, so it is never
    // half-parsed.
    if (!data || data->size() > MAX_CONSENT_FILE) return std::nullopt;
    return data;
}

[[noreturn]] void reject(const char* text) { throw Rejection(text); }

// Any parse failure and any number above 9999 end in the same message. For example, 1.10000 is
// refused because of its second release part.
void check_version(const Json& value) {
    Version parsed;
    try {
        parsed = version(value);
    } catch (const Rejection&) {
        reject("Unsupported version");
    }
    bool small = std::all_of(parsed.release.begin(), parsed.release.end(),
                             [](std::uint64_t n) { return n <= MAX_VERSION_NUMBER; });
    if (parsed.pre && parsed.pre->second > MAX_VERSION_NUMBER) small = false;
    if (parsed.dev && *parsed.dev > MAX_VERSION_NUMBER) small = false;
    if (!small) reject("Unsupported version");
}

// Equal size plus the presence of every listed key means that no extra key is allowed.
bool has_exactly(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(key); });
}

}  // namespace

// Reports go only from beta versions; a version channel_for cannot classify gives no endpoint
// either.
std::optional<std::string> telemetry_endpoint(std::string_view version_text, std::string_view website_host) {
    try {
        if (channel_for(version_text) != "beta") return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return fmt::format("https://{}{}", website_host, TELEMETRY_PATH);
}

const std::string& build_website_host() {
    static const std::string host = KELVORA_WEBSITE_HOST;
    return host;
}

// Returns the ID and a coarse version. opensuse-* IDs fold into "opensuse". VERSION_ID "22.04.3"
// gives "22.04", "12" stays "12", and "rolling" gives "unknown".
std::pair<std::string, std::string> coarse_distribution(std::string_view os_release) {
    std::string name = os_release_value(os_release, "ID");
    // "other" is in the allowed list, so a missing ID still has its version examined.
    if (name.empty()) name = "other";
    if (name.rfind("opensuse-", 0) == 0) name = "opensuse";
    if (!DISTRIBUTIONS.contains(name)) return {"other", "unknown"};

    static const std::regex major_minor("([0-9]{1,4})\\.([0-9]{1,2})(\\.[0-9]+)*");
    static const std::regex major("[0-9]{1,4}");
    const std::string version_id = os_release_value(os_release, "VERSION_ID");
    std::smatch parts;
    if (std::regex_match(version_id, parts, major_minor)) return {name, parts[1].str() + "." + parts[2].str()};
    if (std::regex_match(version_id, major)) return {name, version_id};
    return {name, "unknown"};
}

// Accepts only the exact schema-2 document that payload_locked builds. The size is checked before
// any parsing.
Json validate_payload(std::string_view payload) {
    if (payload.size() > MAX_TELEMETRY_PAYLOAD) reject("Telemetry payload too large");
    Json value = read_json(payload);
    // is_number_integer refuses 2.0, although it compares equal to 2.
    if (!has_exactly(value, {"schema_version", "installation_id", "app_version", "channel", "os_family", "distribution",
                             "distribution_version", "events"}) ||
        !value["schema_version"].is_number_integer() || value["schema_version"] != 2)
        reject("Invalid telemetry schema");

    const Json& id = value["installation_id"];
    if (!id.is_string() || !is_random_id(id.get<std::string>())) reject("Invalid random ID");

    check_version(value["app_version"]);
    const Json& channel = value["channel"];
    // The channel must be the one the version itself implies. check_version has already
    // established that app_version is a valid version.
    if (!channel.is_string() || channel_for(value["app_version"].get<std::string>()) != channel.get<std::string>())
        reject("Version/channel mismatch");
    static const std::set<std::string> CHANNELS = {"beta", "stable", "development"};
    if (!CHANNELS.contains(channel.get<std::string>()) || value["os_family"] != "Linux")
        reject("Invalid coarse metadata");

    const Json& distribution = value["distribution"];
    if (!distribution.is_string() || !DISTRIBUTIONS.contains(distribution.get<std::string>()))
        reject("Invalid distribution");
    // The same shapes coarse_distribution produces: a major number, optionally a dot and a minor
    // number of one or two digits.
    static const std::regex distribution_version("[0-9]{1,4}(\\.[0-9]{1,2})?");
    const Json& dv = value["distribution_version"];
    if (!dv.is_string() ||
        (dv != "unknown" && !std::regex_match(dv.get_ref<const std::string&>(), distribution_version)))
        reject("Invalid distribution version");

    const Json& events = value["events"];
    // One or two events, because each type may appear only once.
    if (!events.is_array() || events.empty() || events.size() > 2) reject("Invalid events");
    std::set<std::string> types, ids;
    for (const Json& event : events) {
        if (!has_exactly(event, {"id", "date", "type"}) || !event["type"].is_string() || !event["id"].is_string() ||
            (event["type"] != "app_started" && event["type"] != "active_day") ||
            !is_random_id(event["id"].get<std::string>()))
            reject("Invalid event");
        if (!event["date"].is_string() || !is_calendar_date(event["date"].get<std::string>()))
            reject("Invalid event date");
        if (!types.insert(event["type"].get<std::string>()).second ||
            !ids.insert(event["id"].get<std::string>()).second)
            reject("Duplicate event");
    }
    return value;
}

// The consent record is loaded at construction, so the accessors reflect the stored choice from
// the start.
Telemetry::Telemetry(TelemetryOptions options)
    : root_(options.root.empty() ? state_dir() / "telemetry" : std::move(options.root)),
      send_(std::move(options.send)),
      today_(std::move(options.today)),
      endpoint_(std::move(options.endpoint)),
      website_host_(std::move(options.website_host)),
      version_(std::move(options.version)),
      os_release_(std::move(options.os_release)),
      clock_(options.clock ? options.clock : &system_clock()),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    // Without an injected sender, reports go through the bounded HTTPS request.
    if (!send_) send_ = [](const std::string& url, const RequestOptions& o) { return request(url, o); };
    // URL hosts are compared in lower case.
    for (char& c : website_host_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    load();
}

Telemetry::~Telemetry() { stop(); }

// Any deviation from the expected record returns early and leaves the members as they are, so a
// damaged file never enables sending. A record without notice_version, or with a different one,
// loads notice_version_ as 0, which keeps payload and dispatch silent until consent is given
// again.
void Telemetry::load() noexcept {
    try {
        auto data = read_consent(root_);
        if (!data) return;
        JsonParse parsed = parse_json_strict(*data);
        if (!parsed.ok()) return;
        const Json& doc = parsed.value;
        const bool with_notice = has_exactly(doc, {"enabled", "installation_id", "last_day", "notice_version"});
        if (!with_notice && !has_exactly(doc, {"enabled", "installation_id", "last_day"})) return;
        if (!doc["enabled"].is_boolean() || !doc["installation_id"].is_string() || !doc["last_day"].is_string()) return;
        const std::string id = doc["installation_id"].get<std::string>();
        if (!id.empty() && !is_random_id(id)) return;
        installation_id_ = id;
        // An empty ID is valid on disk (the user disabled with a reset), but it never loads as
        // enabled.
        enabled_ = doc["enabled"].get<bool>() && !id.empty();
        last_day_ = doc["last_day"].get<std::string>();
        const Json notice = with_notice ? doc["notice_version"] : Json();
        notice_version_ =
            notice.is_number_integer() && notice == TELEMETRY_NOTICE_VERSION ? TELEMETRY_NOTICE_VERSION : 0;
    } catch (...) {
        enabled_ = false;
        installation_id_.clear();
        last_day_.clear();
        notice_version_ = 0;
    }
}

// Creates the private folder if needed, then replaces consent.json with mode 0600 through a
// temporary file with a random name in the same folder.
void Telemetry::save() {
    create_private_folders(root_);
    UniqueFd dir = open_folder(root_, false);
    if (!dir) throw_file_error("Cannot open", root_);
    Json doc = Json::object();
    doc["enabled"] = enabled_;
    doc["installation_id"] = installation_id_;
    doc["last_day"] = last_day_;
    doc["notice_version"] = notice_version_;
    // The members' names happen to sort in the file's order, which dump_line keeps.
    replace_file_at(dir.get(), CONSENT_FILE, dump_line(doc), 0600, root_, ".consent-" + random_id(),
                    system_durable_calls());
}

std::string Telemetry::today() const { return today_ ? today_() : local_date(*clock_); }

// If saving fails, the new flag is set at once and sending is disabled in memory, so nothing goes
// out under a choice that was never stored.
void Telemetry::save_choice() {
    // A fresh flag, not a reset one: a send cancelled by this change stays cancelled.
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    try {
        save();
    } catch (...) {
        enabled_ = false;
        cancelled_->store(true);
        throw;
    }
}

// Cancels any running send first. With reset, enabling draws a new ID and disabling clears it.
// Enabling without an ID also draws one. Every call records the current notice version.
void Telemetry::consent(bool enabled, bool reset) {
    std::lock_guard lock(mutex_);
    cancelled_->store(true);
    if (reset) {
        installation_id_ = enabled ? random_id() : "";
        last_day_.clear();
        reported_id_.clear();
    }
    notice_version_ = TELEMETRY_NOTICE_VERSION;
    enabled_ = enabled;
    if (enabled && installation_id_.empty()) installation_id_ = random_id();
    save_choice();
}

// Clearing last_day_ and reported_id_ lets the new ID report a launch and an active day again.
void Telemetry::reset_identifier() {
    std::lock_guard lock(mutex_);
    cancelled_->store(true);
    installation_id_ = random_id();
    last_day_.clear();
    reported_id_.clear();
    save_choice();
}

std::optional<std::string> Telemetry::payload(bool launch) {
    std::lock_guard lock(mutex_);
    return payload_locked(launch);
}

// Must be called with mutex_ held. app_started is added when launch is set, and active_day on the
// first call of each local day. A launch on a day already counted yields only app_started; a later
// call on the same day without a launch yields nothing. Each event gets a fresh random ID.
std::optional<std::string> Telemetry::payload_locked(bool launch) {
    if (!enabled_ || notice_version_ != TELEMETRY_NOTICE_VERSION) return std::nullopt;
    const std::string day = today();
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    if (launch) events.push_back({{"type", "app_started"}, {"date", day}, {"id", random_id()}});
    if (last_day_ != day) events.push_back({{"type", "active_day"}, {"date", day}, {"id", random_id()}});
    if (events.empty()) return std::nullopt;

    auto [name, name_version] = distribution();
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["schema_version"] = 2;
    doc["installation_id"] = installation_id_;
    doc["app_version"] = version_;
    try {
        doc["channel"] = channel_for(version_);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    doc["os_family"] = "Linux";
    doc["distribution"] = name;
    doc["distribution_version"] = name_version;
    doc["events"] = std::move(events);
    std::string bytes;
    try {
        // A compact dump with non-ASCII escaped. The builder's own output is validated, and a
        // failure returns nothing without advancing last_day_.
        bytes = doc.dump(-1, ' ', true);
        validate_payload(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Counted before anything is sent, so that a day counts at most once even when delivery fails.
    last_day_ = day;
    // save() may throw after last_day_ has changed in memory; the caller then receives the
    // exception.
    save();
    return bytes;
}

// The vendor location is tried only for the default path, so an injected path never falls back.
std::pair<std::string, std::string> Telemetry::distribution() const {
    auto text = read_os_release(os_release_);
    // Systems without /etc/os-release keep the file in its vendor location.
    if (!text && os_release_ == DEFAULT_OS_RELEASE) text = read_os_release(VENDOR_OS_RELEASE);
    if (!text) return {"other", "unknown"};
    return coarse_distribution(*text);
}

// A launch is reported once per installation ID in this process, and a daily report once per day.
// While a sender is still running, the call is dropped, not queued.
void Telemetry::dispatch(bool launch) {
    std::lock_guard lock(mutex_);
    if (!enabled_ || notice_version_ != TELEMETRY_NOTICE_VERSION || !endpoint_) return;
    if (launch && reported_id_ == installation_id_) return;
    if (!launch && last_day_ == today()) return;
    if (sending_.load()) return;
    // The previous sender has finished its work; only its return remains to be waited for.
    if (sender_.joinable()) sender_.join();
    sending_.store(true);
    try {
        // The thread holds the current flag, so a later change of choice cancels exactly this
        // send. If the thread cannot start, sending_ is cleared so later calls are not blocked.
        sender_ = std::thread(&Telemetry::send, this, cancelled_, launch);
    } catch (...) {
        sending_.store(false);
    }
}

// Runs on the sender thread. Clearing sending_ last lets the next dispatch join this finished
// thread.
void Telemetry::send(std::shared_ptr<std::atomic<bool>> cancelled, bool launch) noexcept {
    // Thread names are limited to 15 bytes on Linux; the start of the name identifies it.
    ::pthread_setname_np(::pthread_self(), std::string("Kelvora optional usage").substr(0, 15).c_str());
    try {
        if (auto body = claim_payload(*cancelled, launch)) post(*body, cancelled.get());
    } catch (...) {
        // Statistics are best effort: nothing about a failed send reaches the user.
    }
    sending_.store(false);
}

// The endpoint is checked first as an HTTPS URL on the website host; a throw is swallowed by send.
// Enabled and cancellation are then checked under the lock, because the choice may have changed
// since dispatch.
std::optional<std::string> Telemetry::claim_payload(const std::atomic<bool>& cancelled, bool launch) {
    https_url(*endpoint_, std::set<std::string>{website_host_});
    std::lock_guard lock(mutex_);
    if (!enabled_ || cancelled.load()) return std::nullopt;
    // The launch counts as reported even when no payload results, so it is never retried in this process.
    if (launch) reported_id_ = installation_id_;
    auto body = payload_locked(launch);
    if (cancelled.load()) return std::nullopt;
    return body;
}

// Two attempts at most. Anything other than TELEMETRY_ACCEPTED, or a throw, leads to one more try
// after the pause. The cancellation flag also reaches the request itself.
void Telemetry::post(const std::string& body, const std::atomic<bool>* cancelled) {
    RequestOptions options;
    options.body = body;
    options.limit = TELEMETRY_RESPONSE_LIMIT;
    options.timeout = TELEMETRY_TIMEOUT;
    options.cancelled = cancelled;
    options.dns_slot = &usage_dns_slot();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            for (double waited = 0; waited < TELEMETRY_RETRY_PAUSE_S && !cancelled->load(); waited += CANCEL_POLL_S)
                clock_->sleep_s(std::min(CANCEL_POLL_S, TELEMETRY_RETRY_PAUSE_S - waited));
        }
        if (cancelled->load()) return;
        try {
            if (send_(*endpoint_, options) == TELEMETRY_ACCEPTED) return;
        } catch (...) {
            // A failed attempt is only a reason for the next one.
        }
    }
}

// The thread is taken under the lock but joined outside it, because the sender needs mutex_ in
// claim_payload; joining while holding the lock could deadlock.
void Telemetry::stop() {
    std::thread sender;
    {
        std::lock_guard lock(mutex_);
        cancelled_->store(true);
        sender = std::move(sender_);
    }
    if (sender.joinable()) sender.join();
}

// Like stop() but without cancelling, so a pending report still goes out before the join returns.
void Telemetry::wait_for_send() {
    std::thread sender;
    {
        std::lock_guard lock(mutex_);
        sender = std::move(sender_);
    }
    if (sender.joinable()) sender.join();
}

bool Telemetry::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::string Telemetry::installation_id() const {
    std::lock_guard lock(mutex_);
    return installation_id_;
}

std::string Telemetry::last_day() const {
    std::lock_guard lock(mutex_);
    return last_day_;
}

int Telemetry::notice_version() const {
    std::lock_guard lock(mutex_);
    return notice_version_;
}

}  // namespace kelvora
