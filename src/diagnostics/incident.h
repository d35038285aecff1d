// Incident evidence: fixed records of enumerated values, a bounded list of coded events and, for an
// unexpected exception, only its category and the program's own module names and line numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/models.h"

namespace kelvora {

inline constexpr std::size_t MAX_INCIDENT_EVENTS = 128;
inline constexpr std::size_t MAX_EVIDENCE_FRAMES = 8;
inline constexpr std::int64_t MAX_ELAPSED_MS = 2147483647;
inline constexpr std::int64_t MAX_SESSION_COUNT = 10000;
inline constexpr std::int64_t MAX_RECOVERY_ATTEMPTS = 1000;
inline constexpr std::int64_t MAX_WRITTEN_BYTES = 9007199254740991;

/// UTC as YYYY-MM-DDTHH:MM:SSZ, truncated to the second.
std::string format_timestamp(std::chrono::system_clock::time_point time);
std::string timestamp();

struct StackFrame {
    std::string component;  // "kelvora." + module path with dots, e.g. "kelvora.engine.burn_engine"
    int line = 1;           // 1..1000000
    bool operator==(const StackFrame&) const = default;
};

struct ExceptionEvidence {
    std::string category = "OtherException";
    std::string component = "kelvora";
    std::vector<StackFrame> frames;  // at most 8, outermost first
    bool operator==(const ExceptionEvidence&) const = default;
};

/// A frame as captured: the source file it executes in and its current line.
struct TraceFrame {
    std::string file;
    long line = 0;
};
using Trace = std::vector<TraceFrame>;  // outermost first

/// Implemented by the program's exceptions that capture where they were raised.
class TracedException {
public:
    virtual ~TracedException() = default;
    virtual const Trace& trace() const = 0;
};

/// The folder of the program's own sources, fixed at build time.
const std::filesystem::path& program_source_tree();

/// The frames, outermost first, where `error` was thrown: every exception thrown in this process records where
/// (the return addresses only; source files and lines are looked up here). Absent for an exception that
/// was never thrown, is not a std::exception, or whose site could not be recorded.
std::optional<Trace> thrown_trace(const std::exception_ptr& error);

/// Recording sites at every throw is on by default; off, throws cost what they cost without it.
void set_throw_capture(bool enabled);

/// Evidence for `error`: its built-in category or "OtherException", and the innermost eight frames of
/// `trace` (else of the exception's own trace) that lie in `source_tree`. Reads nothing else of it.
ExceptionEvidence exception_evidence(const std::exception_ptr& error, const std::optional<Trace>& trace = std::nullopt,
                                     const std::filesystem::path& source_tree = program_source_tree());

using AttributeValue = std::variant<std::int64_t, std::string>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

struct Event {
    std::string timestamp;
    std::string severity;  // "info", "warning", "error"
    std::string phase;
    std::string code;
    std::int64_t elapsed_ms = 0;
    Attributes attributes;

    /// {"timestamp", "severity", "phase", "code", "elapsed_ms", "attributes"} in this order.
    nlohmann::ordered_json as_dict() const;
    bool operator==(const Event&) const = default;
};

/// A value: every change makes a new record.
struct Incident {
    std::string operation = "manual";
    std::string incident_id = new_id();
    std::string started_at = timestamp();
    std::string finished_at = started_at;
    std::vector<Event> events;
    std::string manufacturer;
    std::string model;
    std::string firmware;
    std::string medium_type = "unknown";
    std::int64_t session_count = 0;
    std::string write_result = "not_started";
    std::string verification_result = "not_started";
    std::string error_code = "NONE";
    std::int64_t recovery_attempts = 0;
    std::optional<ExceptionEvidence> exception;

    /// A fresh random (version 4) UUID in lower-case hyphenated form.
    static std::string new_id();

    static Incident manual();
    static Incident unexpected(const std::exception_ptr& error, const std::string& operation = "application",
                               const std::optional<Trace>& trace = std::nullopt);
    static Incident unclean();
};

/// The medium type an incident records for a drive-reported media type text.
std::string incident_medium_type(std::string_view media_type);

/// The incident's text for an error code ("READBACK_FAILED").
std::string incident_error_code(ErrorCode code);

/// Fields a caller may replace; absent members stay as they are.
struct IncidentUpdate {
    std::optional<std::string> write_result;
    std::optional<std::string> verification_result;
    std::optional<std::string> error_code;
    std::optional<std::optional<ExceptionEvidence>> exception;
    std::optional<std::int64_t> recovery_attempts;
};

/// Owns the current incident of one operation; belongs to one thread. Event times are the start's wall time
/// plus monotonic time since, so a wall clock that jumps does not move them; `clock` must outlive it.
class IncidentRecorder {
public:
    explicit IncidentRecorder(const std::string& operation, const std::optional<DriveInfo>& drive = std::nullopt,
                              const std::optional<MediaInfo>& media = std::nullopt,
                              const Clock& clock = system_clock());

    /// Appends one event; throws std::invalid_argument for a code, phase, severity or attribute outside the
    /// vocabulary. Keeps the first event and the latest 127 when the list would grow past 128.
    void event(const std::string& code, const std::string& phase, const std::string& severity = "info",
               Attributes attributes = {});

    /// Replaces the given fields; throws std::invalid_argument for a value outside its vocabulary.
    void update(const IncidentUpdate& changes);

    /// A copy that later changes do not alter.
    Incident incident() const { return incident_; }

private:
    const Clock* clock_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::system_clock::time_point started_wall_;
    Incident incident_;
};

}  // namespace kelvora
