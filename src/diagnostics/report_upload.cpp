/*
 * Sends a snapshot's archive bytes to the report receiver and turns its reply into an
 * UploadResult. submit checks the payload size and the cancel flag, then posts through an injected
 * transport or https_post, and hands the response to validate_response. That check is strict: the
 * media type must be JSON, the body must stay within a size limit, and each object must have
 * exactly the expected keys. A 200 needs status "received", schema version 1 and a well-formed
 * reference. Any other status needs an error code whose known HTTP status matches the response's.
 * Whatever fails these checks becomes INVALID_ACKNOWLEDGEMENT.
 */
#include "diagnostics/report_upload.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "diagnostics/report_config.h"

namespace kelvora {
namespace {

struct ReceiverError {
    std::string_view code;
    int status;
};

// The receiver's error codes, each paired with the one HTTP status it must arrive with. For
// example, "RATE_LIMITED" is accepted only with 429.
constexpr std::array<ReceiverError, 17> ERROR_STATUS{{
    {"HTTPS_REQUIRED", 400},
    {"INVALID_BODY", 400},
    {"INVALID_ZIP", 400},
    {"NOT_FOUND", 404},
    {"METHOD_NOT_ALLOWED", 405},
    {"UPLOAD_TOO_LARGE", 413},
    {"DIAGNOSTIC_TOO_LARGE", 413},
    {"UNSUPPORTED_CONTENT_TYPE", 415},
    {"UNSUPPORTED_SCHEMA", 422},
    {"INVALID_DIAGNOSTIC", 422},
    {"SENSITIVE_CONTENT", 422},
    {"RATE_LIMITED", 429},
    {"STORAGE_CAPACITY", 503},
    {"STORAGE_UNAVAILABLE", 503},
    {"UNSAFE_STORAGE_CONFIGURATION", 503},
    {"RECEIVER_BUSY", 503},
    {"RECEIVER_UNAVAILABLE", 503},
}};

// Used when Retry-After is blank, or is neither a digit string nor a parseable HTTP date.
constexpr int FALLBACK_RETRY_SECONDS = 60;

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The one value of a header field; "" when it is absent or given more than once.
std::string single_field(const HeaderList& fields, std::string_view name) {
    std::string value;
    int seen = 0;
    for (const auto& [field, text] : fields) {
        if (!ascii_iequals(field, name)) continue;
        ++seen;
        value = text;
    }
    // A duplicated field gives "", the same as an absent one. So two Content-Type fields make the
    // response invalid, because "" is not application/json.
    return seen == 1 ? value : "";
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "KV-", a real calendar date as YYYYMMDD, "-", 32 upper-case hexadecimal digits.
bool valid_reference(std::string_view reference) {
    // 3 for "KV-", 8 date digits, 1 dash and 32 hex digits make 44, and index 11 is the dash after
    // the date.
    if (reference.size() != 44 || !reference.starts_with("KV-") || reference[11] != '-') return false;
    std::string_view date = reference.substr(3, 8), hex = reference.substr(12);
    if (!all_digits(date)) return false;
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
        return false;
    int year = std::stoi(std::string(date.substr(0, 4)));
    unsigned month = static_cast<unsigned>(std::stoi(std::string(date.substr(4, 2))));
    unsigned day = static_cast<unsigned>(std::stoi(std::string(date.substr(6, 2))));
    // ok() rejects impossible dates such as 20230230 or month 00, even though they are all digits.
    return std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)).ok();
}

// A matching size plus every name present means no key is missing and none is extra, provided the
// names given are distinct.
bool has_exactly(const Json& object, std::initializer_list<const char*> names) {
    if (object.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const char* name) { return object.contains(name); });
}

UploadResult failed(std::string code, bool retryable, int retry_seconds = 0) {
    UploadResult result;
    result.error_code = std::move(code);
    result.retryable = retryable;
    result.retry_seconds = retry_seconds;
    return result;
}

}  // namespace

std::string report_receiver_url() { return std::string("https://") + KELVORA_REPORT_HOST + std::string(REPORT_PATH); }

// Returns 0 for an unknown code, and 0 never equals a received status, so validate_response treats
// an unknown code as an invalid acknowledgement.
int error_status(std::string_view code) {
    for (const auto& entry : ERROR_STATUS)
        if (entry.code == code) return entry.status;
    return 0;
}

std::string_view UploadResult::message() const {
    std::string_view code = error_code;
    if (code == "UNSUPPORTED_SCHEMA")
        return "Support has not enabled this report format yet. Save the report to share it later.";
    if (code == "RATE_LIMITED") return "Too many reports were sent. Wait before trying again, or save the report.";
    if (one_of(code, {"TIMEOUT", "CANCELLED", "CONNECTION_FAILED", "INVALID_ACKNOWLEDGEMENT"}))
        return "Receipt could not be confirmed. Trying again sends exactly the same report. You can also save it.";
    if (code == "SENSITIVE_CONTENT")
        return "The receiver detected sensitive information. Edit the description and review a new report.";
    if (one_of(code, {"INVALID_ZIP", "INVALID_BODY", "UPLOAD_TOO_LARGE", "INVALID_DIAGNOSTIC", "DIAGNOSTIC_TOO_LARGE"}))
        return "The receiver could not accept this report. Save it for support, or prepare and review a new report.";
    if (one_of(code, {"RECEIVER_BUSY", "STORAGE_CAPACITY", "STORAGE_UNAVAILABLE", "RECEIVER_UNAVAILABLE",
                      "UNSAFE_STORAGE_CONFIGURATION"}))
        return "Kelvora Support is temporarily unavailable. Wait before trying again, or save the report.";
    // Covers every code not listed above, such as HTTPS_REQUIRED, NOT_FOUND,
    // UNSUPPORTED_CONTENT_TYPE and unknown codes.
    return "Kelvora Support could not be reached safely. You can save the report and try later.";
}

// Reads Retry-After either as delta-seconds or as an HTTP date, then clamps the result to
// 1..MAX_RETRY_SECONDS. For example, "0" and a date in the past both give 1.
int retry_delay(std::string_view text, const Clock& clock) {
    std::string_view trimmed = strip_ascii(text);
    if (trimmed.empty()) return FALLBACK_RETRY_SECONDS;
    std::int64_t seconds = 0;
    // A sign or any other non-digit sends the text to date parsing, so "-5" is read as a date,
    // fails, and falls back to 60.
    if (all_digits(trimmed)) {
        auto number = parse_int64(trimmed);
        if (!number) return FALLBACK_RETRY_SECONDS;
        seconds = *number;
    } else {
        auto date = parse_http_date(trimmed);
        if (!date) return FALLBACK_RETRY_SECONDS;
        auto left = std::chrono::duration_cast<std::chrono::seconds>(*date - clock.wall_now()).count();
        // The cast truncates, so adding one rounds up. For example, 2.4 s left becomes 2 and then
        // 3, so the retry never comes before the date.
        seconds = left + 1;
    }
    return static_cast<int>(std::clamp<std::int64_t>(seconds, 1, MAX_RETRY_SECONDS));
}

UploadResult validate_response(const HttpResponse& response, const Clock& clock) {
    // Only 429 and 503 carry a wait. For any other status the delay is 0, so an invalid reply
    // there is retryable at once.
    const bool waits = response.status == 429 || response.status == 503;
    const int delay = waits ? retry_delay(response.retry_after, clock) : 0;
    const UploadResult invalid = failed("INVALID_ACKNOWLEDGEMENT", delay < MAX_RETRY_SECONDS, delay);

    std::string_view media = response.content_type;
    // Keeps the media type before parameters such as "; charset=utf-8", trimmed, for a
    // case-insensitive comparison.
    media = strip_ascii(media.substr(0, media.find(';')));
    if (!ascii_iequals(media, "application/json") || response.body.size() > MAX_RESPONSE_BYTES) return invalid;
    JsonParse parsed = parse_json_strict(response.body);
    if (!parsed.ok() || !parsed.value.is_object()) return invalid;
    const Json& answer = parsed.value;

    if (response.status == 200) {
        if (!has_exactly(answer, {"status", "schema_version", "reference"})) return invalid;
        const Json& version = answer["schema_version"];
        // Rejects a non-string status and a version given as 1.0 or "1".
        if (answer["status"] != "received" || !version.is_number_integer() || version != 1) return invalid;
        if (!answer["reference"].is_string() || !valid_reference(answer["reference"].get<std::string>()))
            return invalid;
        UploadResult receipt;
        receipt.reference = answer["reference"].get<std::string>();
        return receipt;
    }

    // Every status other than 200, including other 2xx codes, must carry the error shape.
    if (!has_exactly(answer, {"status", "error"}) || answer["status"] != "error") return invalid;
    const Json& error = answer["error"];
    if (!error.is_object() || !has_exactly(error, {"code"}) || !error["code"].is_string()) return invalid;
    std::string code = error["code"].get<std::string>();
    // For example, a 503 answer carrying RATE_LIMITED (429) is rejected as invalid.
    if (error_status(code) != response.status) return invalid;
    // A receiver asking to wait a day or more is not retried.
    return failed(code, waits && delay < MAX_RETRY_SECONDS, delay);
}

HttpResponse https_post(const std::string& payload, const std::atomic<bool>& cancelled,
                        const UploadEndpoint& endpoint) {
    // The response cap and both timeouts bound the exchange, and the cancel flag is passed so
    // request_reply can stop early.
    RequestOptions options;
    options.body = payload;
    options.content_type = "application/zip";
    options.limit = MAX_RESPONSE_BYTES;
    options.timeout = OVERALL_TIMEOUT;
    options.connect_timeout = CONNECT_TIMEOUT;
    options.cancelled = &cancelled;
    options.network = endpoint.network;
    options.clock = endpoint.clock;
    HttpReply reply;
    // Interrupted passes through unchanged. A connection failure seen after a cancel is reported
    // as Interrupted, so submit maps it to CANCELLED.
    try {
        reply = request_reply(endpoint.url, options);
    } catch (const Interrupted&) {
        throw;
    } catch (const ConnectionFailure&) {
        // The deadline and a cancel both end the exchange the same way; the flag tells them apart.
        if (cancelled.load()) throw Interrupted("");
        throw;
    }
    // single_field makes a duplicated Content-Type or Retry-After count as absent.
    return HttpResponse{reply.status, single_field(reply.fields, "Content-Type"), std::move(reply.body),
                        single_field(reply.fields, "Retry-After")};
}

HttpResponse https_post(const std::string& payload, const std::atomic<bool>& cancelled) {
    return https_post(payload, cancelled, UploadEndpoint{});
}

UploadResult submit(const ReportSnapshot& snapshot, const std::atomic<bool>& cancelled, const Transport& transport,
                    const Clock& clock) {
    // An empty payload or one over 1048576 bytes is refused before any network use and is not
    // retryable, since resending the same bytes cannot help.
    if (snapshot.payload.empty() || snapshot.payload.size() > MAX_UPLOAD_BYTES)
        return failed("UPLOAD_TOO_LARGE", false);
    // A cancel seen before sending returns without contacting the receiver.
    if (cancelled.load()) return failed("CANCELLED", true);
    try {
        HttpResponse response =
            transport ? transport(snapshot.payload, cancelled) : https_post(snapshot.payload, cancelled);
        // The request may have reached the receiver; without the answer it is unconfirmed.
        if (cancelled.load()) return failed("CANCELLED", true);
        return validate_response(response, clock);
    } catch (const Interrupted&) {
        return failed("CANCELLED", true);
    } catch (const TimeoutFailure&) {
        return failed(cancelled.load() ? "CANCELLED" : "TIMEOUT", true);
    } catch (...) {
        return failed(cancelled.load() ? "CANCELLED" : "CONNECTION_FAILED", true);
    }
}

}  // namespace kelvora
