/*
 * Builds incident records for diagnostics and keeps, beside each thrown exception object, the
 * return addresses where it was thrown. note_throw records a site keyed by the object's address
 * and hands back release_thrown as the object's destructor, which drops the site before running
 * the real one. thrown_trace later finds the site from an exception_ptr, and resolve turns its
 * addresses into source files and lines. exception_evidence reduces such a trace to module names
 * and line numbers under the source tree. IncidentRecorder checks each event and field change
 * against fixed vocabularies and replaces its incident as a whole on every change.
 */
#include "diagnostics/incident.h"
#include "core/text.h"
#include "diagnostics/throw_site.h"

#include <unwind.h>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <ios>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include <fmt/format.h>

// The compiler's own libbacktrace; its header lives in the compiler's private folder.
#include KELVORA_BACKTRACE_HEADER

namespace kelvora {
namespace fs = std::filesystem;
namespace {

// Upper bound for a frame's line number; program_frame clamps every line into 1..MAX_LINE.
constexpr int MAX_LINE = 1000000;

// Return addresses of the innermost frames where an exception was thrown, kept beside the exception object
// until the runtime destroys it. Only addresses are taken at the throw; file and line are looked up when
// evidence is built, which is rare.
constexpr std::size_t MAX_CAPTURED_FRAMES = 16;
// The hook's own frames above the thrower; more means the thrower was not found, and nothing is kept.
constexpr int MAX_HOOK_FRAMES = 8;

using Destructor = void (*)(void*);

// destroy is the runtime's own destructor for the thrown object, later run by release_thrown;
// addresses[0..count) hold return addresses, innermost (the thrower) first.
struct ThrowSite {
    Destructor destroy = nullptr;
    std::array<std::uintptr_t, MAX_CAPTURED_FRAMES> addresses{};
    std::size_t count = 0;
};

// Maps a thrown object's address to its site; every access takes mutex, since objects are thrown
// and released on any thread.
struct ThrowSites {
    std::mutex mutex;
    std::unordered_map<const void*, ThrowSite> by_object;
};

// Never destroyed: exceptions can still be thrown and released while static objects are torn down.
ThrowSites& throw_sites() {
    static ThrowSites* sites = new ThrowSites;
    return *sites;
}

// Read with relaxed ordering in record_site, so a throw racing with set_throw_capture may or may
// not be captured.
std::atomic<bool> capture_enabled{true};
// Set while record_site runs on this thread, so an exception thrown inside the hook, such as
// bad_alloc from the map, is not recorded by a nested call.
thread_local bool inside_hook = false;

// started turns true at the first frame whose IP equals thrower; skipped counts the frames passed
// over before that.
struct Collector {
    ThrowSite* site;
    std::uintptr_t thrower;  // the return address into the code that threw; frames above it are the hook's
    bool started;
    int skipped;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* arg) {
    auto* collector = static_cast<Collector*>(arg);
    if (!collector->started) {
        // Frames before the thrower belong to the hook; on the eighth such frame the walk stops
        // with count still 0, so the site keeps no addresses.
        if (_Unwind_GetIP(context) != collector->thrower)
            return ++collector->skipped < MAX_HOOK_FRAMES ? _URC_NO_REASON : _URC_END_OF_STACK;
        collector->started = true;
    }
    ThrowSite& site = *collector->site;
    // At 16 addresses the walk ends, dropping deeper callers and keeping the innermost frames.
    if (site.count == site.addresses.size()) return _URC_END_OF_STACK;
    // The thrower's own frame is stored first, so addresses run from innermost to outermost.
    site.addresses[site.count++] = _Unwind_GetIP(context);
    return _URC_NO_REASON;
}

void capture_frames(ThrowSite& site, std::uintptr_t thrower) {
    Collector collector{&site, thrower, false, 0};
    _Unwind_Backtrace(collect_frame, &collector);
}

// Stands in for the thrown object's destructor: forgets its site, then destroys it as the runtime would have.
void release_thrown(void* object) {
    // destroy is read and the entry erased under the lock, but the destructor runs after the lock
    // is released, so a destructor that itself releases a thrown object does not take the mutex a
    // second time.
    Destructor destroy = nullptr;
    {
        ThrowSites& sites = throw_sites();
        std::lock_guard lock(sites.mutex);
        auto it = sites.by_object.find(object);
        if (it != sites.by_object.end()) {
            destroy = it->second.destroy;
            sites.by_object.erase(it);
        }
    }
    if (destroy) destroy(object);
}

// Whether `object` now has a site whose destructor stands in for `destroy`.
bool record_site(void* object, Destructor destroy, std::uintptr_t thrower) {
    // A false result makes note_throw hand back the original destructor, so the runtime destroys
    // the object directly.
    if (!capture_enabled.load(std::memory_order_relaxed) || inside_hook) return false;
    inside_hook = true;
    bool recorded = false;
    try {
        // The site is filled before the lock is taken, so the stack walk never holds the mutex.
        ThrowSite site;
        site.destroy = destroy;
        capture_frames(site, thrower);
        ThrowSites& sites = throw_sites();
        std::lock_guard lock(sites.mutex);
        // insert_or_assign replaces any entry still present at the same address, so a new object
        // at a reused address gets its own frames.
        sites.by_object.insert_or_assign(object, site);
        recorded = true;
    } catch (...) {
        // Without memory for the site the exception goes on without its frames.
    }
    inside_hook = false;
    return recorded;
}

// Errors from libbacktrace are dropped; an address it cannot resolve simply adds no lines.
void ignore_backtrace_error(void*, const char*, int) {}

backtrace_state* symbol_state() {
    // Created once and shared; if creation fails it stays null and resolve yields an empty trace.
    static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr);
    return state;
}

int add_source_line(void* data, std::uintptr_t, const char* file, int line, const char*) {
    // A frame without file information is skipped; returning 0 lets libbacktrace go on to the next
    // inlined frame.
    if (!file) return 0;
    // A relative name is relative to where the compiler ran, which is the top of the build tree (a compiler
    // cache can make the names relative), never to this process's working folder.
    fs::path path(file);
    // For example "src/engine/burn_engine.cpp" becomes
    // KELVORA_BUILD_TREE/src/engine/burn_engine.cpp.
    if (path.is_relative()) path = fs::path(KELVORA_BUILD_TREE) / path;
    static_cast<Trace*>(data)->push_back({path.string(), line});
    return 0;
}

// Frames outermost first; a call site that the compiler inlined yields its inlined callers too.
Trace resolve(const ThrowSite& site) {
    Trace trace;
    backtrace_state* state = symbol_state();
    if (!state) return trace;
    // addresses are innermost first, so walking i from count-1 down to 0 puts the outermost frame
    // first; with count 0 the loop does not run.
    for (std::size_t i = site.count; i-- > 0;) {
        Trace inlined;  // innermost first
        // A return address points past the call; the call itself is one byte before it.
        backtrace_pcinfo(state, site.addresses[i] - 1, add_source_line, ignore_backtrace_error, &inlined);
        // Each address's inlined chain arrives innermost first and is reversed to match the
        // outermost-first order.
        trace.insert(trace.end(), inlined.rbegin(), inlined.rend());
    }
    return trace;
}

// One allowed combination for IncidentRecorder::event: a code in a phase, the severities it may
// have, and the only attribute name it accepts.
struct EventRule {
    std::string_view code;
    std::string_view phase;
    std::vector<std::string_view> severities;
    std::string_view attribute;  // the one integer attribute the event may carry
};

const std::vector<EventRule>& event_rules() {
    static const std::vector<EventRule> rules = {
        {"MANUAL_REPORT_OPENED", "application", {"info"}, ""},
        {"UNCLEAN_SHUTDOWN", "startup", {"warning"}, ""},
        {"UNEXPECTED_EXCEPTION", "application", {"error"}, ""},
        {"UNEXPECTED_EXCEPTION", "startup", {"error"}, ""},
        {"MEDIA_INSPECTION_STARTED", "inspection", {"info"}, ""},
        {"WRITE_STARTED", "write", {"info"}, "bytes_processed"},
        {"WRITE_COMPLETED", "write", {"info"}, ""},
        {"WRITE_FAILED", "write", {"error"}, ""},
        {"OPERATION_CANCELLED", "write", {"warning"}, ""},
        {"OPERATION_CANCELLED", "inspection", {"warning"}, ""},
        {"OPERATION_CANCELLED", "verification", {"info", "warning"}, ""},
        {"OPERATION_FAILED", "inspection", {"warning"}, ""},
        {"VERIFICATION_STARTED", "verification", {"info"}, ""},
        {"VERIFICATION_PASSED", "verification", {"info"}, ""},
        {"VERIFICATION_FAILED", "verification", {"error", "info"}, ""},
        {"READBACK_WAITING", "readback_wait", {"info", "warning"}, ""},
        {"TRAY_RECOVERY_STARTED", "tray_recovery", {"info"}, "attempt"},
    };
    return rules;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Accepts ASCII letters, digits and underscores, not starting with a digit; "burn_engine" passes,
// while "..", "2x" and "" do not.
bool is_identifier(const std::string& text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The standard library's own exception types count by name; anything derived from them does not.
std::string category_of(const std::exception_ptr& error) {
    // Compared by exact dynamic type, so a std::runtime_error matches its own entry but a class
    // derived from it falls through to "OtherException".
    static const std::vector<std::pair<std::type_index, const char*>> builtins = {
        {typeid(std::exception), "std::exception"},
        {typeid(std::logic_error), "std::logic_error"},
        {typeid(std::invalid_argument), "std::invalid_argument"},
        {typeid(std::domain_error), "std::domain_error"},
        {typeid(std::length_error), "std::length_error"},
        {typeid(std::out_of_range), "std::out_of_range"},
        {typeid(std::future_error), "std::future_error"},
        {typeid(std::runtime_error), "std::runtime_error"},
        {typeid(std::range_error), "std::range_error"},
        {typeid(std::overflow_error), "std::overflow_error"},
        {typeid(std::underflow_error), "std::underflow_error"},
        {typeid(std::regex_error), "std::regex_error"},
        {typeid(std::system_error), "std::system_error"},
        {typeid(std::ios_base::failure), "std::ios_base::failure"},
        {typeid(fs::filesystem_error), "std::filesystem::filesystem_error"},
        {typeid(std::bad_alloc), "std::bad_alloc"},
        {typeid(std::bad_array_new_length), "std::bad_array_new_length"},
        {typeid(std::bad_cast), "std::bad_cast"},
        {typeid(std::bad_typeid), "std::bad_typeid"},
        {typeid(std::bad_exception), "std::bad_exception"},
        {typeid(std::bad_function_call), "std::bad_function_call"},
        {typeid(std::bad_weak_ptr), "std::bad_weak_ptr"},
        {typeid(std::bad_optional_access), "std::bad_optional_access"},
        {typeid(std::bad_variant_access), "std::bad_variant_access"},
        {typeid(std::bad_any_cast), "std::bad_any_cast"},
    };
    // A null pointer, a thrown value that is not a std::exception, and any unlisted type all yield
    // "OtherException".
    if (!error) return "OtherException";
    try {
        // Rethrowing is the only way to inspect what an exception_ptr holds; every catch below
        // handles it here, so nothing escapes.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::type_index type(typeid(e));
        for (const auto& [builtin, name] : builtins)
            if (builtin == type) return name;
    } catch (...) {
    }
    return "OtherException";
}

// An exception carrying its own trace (a TracedException) takes precedence over the addresses
// recorded at its throw.
std::optional<Trace> own_trace(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const TracedException& traced) {
        return traced.trace();
    } catch (...) {
    }
    return thrown_trace(error);
}

std::optional<StackFrame> program_frame(const TraceFrame& frame, const fs::path& root) {
    if (frame.file.empty()) return std::nullopt;
    std::error_code ec;
    // Any filesystem error drops the frame instead of reporting a partial path.
    fs::path file = fs::weakly_canonical(fs::absolute(frame.file, ec), ec);
    if (ec) return std::nullopt;
    std::string extension = file.extension().string();
    if (extension != ".cpp" && extension != ".h") return std::nullopt;
    fs::path relative = file.lexically_relative(root);
    // lexically_relative yields an empty path when no relative path exists, such as across
    // different root names.
    if (relative.empty()) return std::nullopt;
    std::string component = "kelvora";
    fs::path without_extension = relative;
    without_extension.replace_extension();
    for (const auto& segment : without_extension) {
        std::string text = segment.string();
        if (!is_identifier(text)) return std::nullopt;  // also refuses ".." and "."
        component += "." + text;
    }
    // A line of 0 or below becomes 1, and anything past MAX_LINE becomes MAX_LINE.
    return StackFrame{component, static_cast<int>(std::clamp<long>(frame.line, 1, MAX_LINE))};
}

const std::set<std::string>& error_code_texts() {
    // The texts update accepts as error_code: the four fixed ones plus the upper-cased text of
    // every ErrorCode except OK, which incidents write as "NONE".
    static const std::set<std::string> texts = [] {
        std::set<std::string> out{"NONE", "UNKNOWN", "UNEXPECTED_EXCEPTION", "UNCLEAN_SHUTDOWN"};
        for (ErrorCode code : all_error_codes())
            if (code != ErrorCode::OK) out.insert(ascii_upper(to_text(code)));
        return out;
    }();
    return texts;
}

// The single event takes started_at as its timestamp with elapsed 0, and finished_at equals
// started_at, so the incident opens and closes at one instant.
Incident single_event_incident(const std::string& operation, const std::string& code, const std::string& phase,
                               const std::string& severity) {
    Incident incident;
    incident.operation = operation;
    incident.finished_at = incident.started_at;
    incident.events.push_back(Event{incident.started_at, severity, phase, code, 0, {}});
    return incident;
}

}  // namespace

// Floors to whole seconds and then to days, so times before the epoch still split into the right
// date and time of day; 3725.9 s past midnight gives T01:02:05Z.
std::string format_timestamp(std::chrono::system_clock::time_point time) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto days = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date(days);
    std::chrono::hh_mm_ss clock(seconds - days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

std::string timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

// Canonicalised once; if that fails, the build-time path is used as it stands.
const fs::path& program_source_tree() {
    static const fs::path tree = [] {
        std::error_code ec;
        fs::path p = fs::weakly_canonical(KELVORA_SOURCE_TREE, ec);
        return ec ? fs::path(KELVORA_SOURCE_TREE) : p;
    }();
    return tree;
}

// Copies the site under the lock and resolves it afterwards, so the slow symbol lookup holds no
// lock.
std::optional<Trace> thrown_trace(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    const void* object = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The most derived object is the thrown object itself, whichever base it is caught as.
        object = dynamic_cast<const void*>(&e);
    } catch (...) {
        return std::nullopt;
    }
    ThrowSite site;
    {
        ThrowSites& sites = throw_sites();
        std::lock_guard lock(sites.mutex);
        auto it = sites.by_object.find(object);
        if (it == sites.by_object.end()) return std::nullopt;
        site = it->second;
    }
    return resolve(site);
}

// record_site reads this flag relaxed on each throw.
void set_throw_capture(bool enabled) { capture_enabled.store(enabled); }

// Hands back release_thrown only when a site was recorded, so an object without an entry keeps its
// own destructor.
ThrownDestructor note_throw(void* object, ThrownDestructor destroy, std::uintptr_t thrower) noexcept {
    return record_site(object, destroy, thrower) ? release_thrown : destroy;
}

ExceptionEvidence exception_evidence(const std::exception_ptr& error, const std::optional<Trace>& trace,
                                     const fs::path& source_tree) {
    ExceptionEvidence evidence;
    evidence.category = category_of(error);
    // An explicit trace replaces the exception's own; with neither, no frames are added and the
    // evidence keeps its defaults.
    std::optional<Trace> frames = trace ? trace : own_trace(error);
    if (frames) {
        std::error_code ec;
        // The root is canonicalised the same way program_frame canonicalises each file, so both
        // sides compare alike; on error the given path is used.
        fs::path root = fs::weakly_canonical(source_tree, ec);
        if (ec) root = source_tree;
        for (const auto& frame : *frames) {
            if (auto kept = program_frame(frame, root)) evidence.frames.push_back(*kept);
        }
        // Frames run outermost first, so erasing from the front keeps the innermost
        // MAX_EVIDENCE_FRAMES; 11 kept frames lose the first 3.
        if (evidence.frames.size() > MAX_EVIDENCE_FRAMES)
            evidence.frames.erase(evidence.frames.begin(),
                                  evidence.frames.end() - static_cast<std::ptrdiff_t>(MAX_EVIDENCE_FRAMES));
    }
    // The component is that of the innermost kept frame; with no frames it stays "kelvora".
    if (!evidence.frames.empty()) evidence.component = evidence.frames.back().component;
    return evidence;
}

nlohmann::ordered_json Event::as_dict() const {
    nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
    for (const auto& [name, value] : attributes) {
        // An attribute holds either an int64 or a string, so anything that is not a number is read
        // as a string.
        if (auto* number = std::get_if<std::int64_t>(&value)) {
            attrs[name] = *number;
        } else {
            attrs[name] = std::get<std::string>(value);
        }
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["timestamp"] = timestamp;
    out["severity"] = severity;
    out["phase"] = phase;
    out["code"] = code;
    out["elapsed_ms"] = elapsed_ms;
    out["attributes"] = std::move(attrs);
    return out;
}

std::string Incident::new_id() {
    std::random_device random;
    unsigned char bytes[16];
    // Each draw contributes only its low byte.
    for (auto& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
    // Sets the version nibble to 4 and the top variant bits to binary 10, as a version 4 UUID
    // requires.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

Incident Incident::manual() { return single_event_incident("manual", "MANUAL_REPORT_OPENED", "application", "info"); }

Incident Incident::unexpected(const std::exception_ptr& error, const std::string& operation,
                              const std::optional<Trace>& trace) {
    // Checked before anything is built, so an unknown operation throws without creating an
    // incident.
    if (!one_of(operation, {"manual", "application", "startup", "write", "verify"}))
        throw std::invalid_argument("unknown incident operation");
    Incident incident = single_event_incident(operation, "UNEXPECTED_EXCEPTION",
                                              operation == "startup" ? "startup" : "application", "error");
    incident.error_code = "UNEXPECTED_EXCEPTION";
    incident.exception = exception_evidence(error, trace);
    return incident;
}

Incident Incident::unclean() {
    Incident incident = single_event_incident("startup", "UNCLEAN_SHUTDOWN", "startup", "warning");
    incident.write_result = "unknown";
    incident.verification_result = "unknown";
    incident.error_code = "UNCLEAN_SHUTDOWN";
    return incident;
}

std::string incident_medium_type(std::string_view media_type) {
    std::string text = ascii_upper(media_type);
    // Any text naming BDXL becomes one of the two BDXL types, and any "RE" anywhere in it means
    // the rewritable one.
    if (text.find("BDXL") != std::string::npos) return text.find("RE") != std::string::npos ? "BDXL-RE" : "BDXL-R";
    // Rewritable names first, so that none is taken for its write-once prefix.
    for (const char* type : {"BD-RE", "BD-R", "DVD+RW", "DVD-RW", "DVD+R", "DVD-R", "CD-RW", "CD-R"}) {
        // rfind at position 0 is a prefix test; "dvd+rw", once upper-cased, matches "DVD+RW"
        // before "DVD+R" is tried.
        if (text.rfind(type, 0) == 0) return type;
    }
    return "unknown";
}

// OK maps to "NONE", the same text error_code_texts accepts in its place.
std::string incident_error_code(ErrorCode code) { return code == ErrorCode::OK ? "NONE" : ascii_upper(to_text(code)); }

IncidentRecorder::IncidentRecorder(const std::string& operation, const std::optional<DriveInfo>& drive,
                                   const std::optional<MediaInfo>& media, const Clock& clock)
    : clock_(&clock) {
    started_ = clock_->steady_now();
    if (!one_of(operation, {"manual", "application", "startup", "write", "verify"}))
        throw std::invalid_argument("unknown incident operation");
    // Floored to whole seconds, so each event time is this second plus the monotonic elapsed
    // milliseconds.
    started_wall_ = std::chrono::floor<std::chrono::seconds>(clock_->wall_now());
    incident_.operation = operation;
    incident_.started_at = incident_.finished_at = format_timestamp(started_wall_);
    if (drive) {
        incident_.manufacturer = drive->vendor;
        incident_.model = drive->model;
        incident_.firmware = drive->firmware;
    }
    if (media) {
        incident_.medium_type = incident_medium_type(media->media_type);
        // A missing session count records 0, and the count is clamped to 0..MAX_SESSION_COUNT.
        incident_.session_count = std::clamp<std::int64_t>(media->sessions.value_or(0), 0, MAX_SESSION_COUNT);
    }
}

void IncidentRecorder::event(const std::string& code, const std::string& phase, const std::string& severity,
                             Attributes attributes) {
    const EventRule* rule = nullptr;
    // A rule matches on code, phase and severity together; OPERATION_CANCELLED in verification
    // accepts info or warning, but in write only warning.
    for (const auto& r : event_rules()) {
        if (r.code == code && r.phase == phase &&
            std::find(r.severities.begin(), r.severities.end(), severity) != r.severities.end())
            rule = &r;
    }
    if (!rule) throw std::invalid_argument("event outside the incident vocabulary");
    // Each attribute must have the rule's name and an integer value; a bytes_processed of -5 on
    // WRITE_STARTED is stored as 0, and an attempt of 0 as 1.
    for (auto& [name, value] : attributes) {
        auto* number = std::get_if<std::int64_t>(&value);
        if (name != rule->attribute || !number) throw std::invalid_argument("event attribute outside the vocabulary");
        *number = name == "attempt" ? std::clamp<std::int64_t>(*number, 1, MAX_RECOVERY_ATTEMPTS)
                                    : std::clamp<std::int64_t>(*number, 0, MAX_WRITTEN_BYTES);
    }

    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady_now() - started_).count();
    // A value past MAX_ELAPSED_MS is stored as that maximum.
    elapsed = std::clamp<std::int64_t>(elapsed, 0, MAX_ELAPSED_MS);
    // The event is appended to a copy that replaces incident_ only at the end, so a failure while
    // appending leaves the incident as it was.
    Incident next = incident_;
    Event e{format_timestamp(started_wall_ + std::chrono::milliseconds(elapsed)),
            severity,
            phase,
            code,
            elapsed,
            std::move(attributes)};
    next.finished_at = e.timestamp;
    next.events.push_back(std::move(e));
    // When the 129th event arrives, the range from index 1 up to size-127 (a single event) is
    // erased, keeping the first event and the latest 127.
    if (next.events.size() > MAX_INCIDENT_EVENTS)
        next.events.erase(next.events.begin() + 1,
                          next.events.end() - static_cast<std::ptrdiff_t>(MAX_INCIDENT_EVENTS - 1));
    incident_ = std::move(next);
}

void IncidentRecorder::update(const IncidentUpdate& changes) {
    // Every field is checked on a copy, so a rejected value leaves all fields unchanged, including
    // those given before it.
    Incident next = incident_;
    if (changes.write_result) {
        if (!one_of(*changes.write_result, {"not_started", "unknown", "passed", "failed", "cancelled"}))
            throw std::invalid_argument("unknown write result");
        next.write_result = *changes.write_result;
    }
    if (changes.verification_result) {
        if (!one_of(*changes.verification_result,
                    {"not_started", "unknown", "pending", "passed", "failed", "cancelled"}))
            throw std::invalid_argument("unknown verification result");
        next.verification_result = *changes.verification_result;
    }
    if (changes.error_code) {
        if (!error_code_texts().count(*changes.error_code)) throw std::invalid_argument("unknown incident error code");
        next.error_code = *changes.error_code;
    }
    // The outer optional says whether to change the field; an inner nullopt clears the evidence.
    if (changes.exception) next.exception = *changes.exception;
    if (changes.recovery_attempts)
        next.recovery_attempts = std::clamp<std::int64_t>(*changes.recovery_attempts, 0, MAX_RECOVERY_ATTEMPTS);
    incident_ = std::move(next);
}

}  // namespace kelvora
