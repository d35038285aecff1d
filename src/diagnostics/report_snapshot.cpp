/*
 * Builds a problem report from an incident and turns it into a stored ZIP payload. build_snapshot
 * assembles report.json, with the drive strings and description screened by the privacy filter,
 * and checks it against a small JSON Schema subset read from resource files. It then checks the
 * timestamps and events for chronology and serialises the events as JSON lines next to a plain
 * summary. stored_zip packs the three texts, and save_snapshot writes the payload through a
 * temporary name in the destination folder. Bad incident data throws ReportRejected; a schema that
 * cannot be used throws ReportSchemaUnavailable. linux_platform_version builds the platform string
 * that platform_display splits apart again.
 */
#include "diagnostics/report_snapshot.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/durable.h"
#include "core/resources.h"
#include "core/text.h"
#include "diagnostics/pcre_pattern.h"

namespace kelvora {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
namespace {

using Seconds = std::chrono::sys_seconds;

// Every rejection of report content goes through here as ReportRejected, kept apart from
// ReportSchemaUnavailable, which marks a schema that cannot be used.
[[noreturn]] void reject(const char* message) { throw ReportRejected(message); }

// Empty text is false, so an empty field never reads as zero; ASCII digits only, so std::stoi
// never sees a sign or a space.
bool digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYY-MM-DDTHH:MM:SSZ naming a real second, and nothing else.
std::optional<Seconds> parse_timestamp(std::string_view text) {
    // The separators sit at fixed offsets and the length must be exactly 20, so a missing 'Z', a
    // fraction of a second or an offset fails here.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        auto part = text.substr(at, length);
        if (!digits(part)) return std::nullopt;
        return std::stoi(std::string(part));
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                     std::chrono::day(static_cast<unsigned>(*day))};
    // date.ok() rejects a day past the month's end, and the checks on hour, minute and second also
    // reject a leap second written as 60.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    Seconds time = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                   std::chrono::seconds(*second);
    // The text is accepted only where format_timestamp writes that same second exactly this way.
    if (format_timestamp(time) != text) return std::nullopt;
    return time;
}

// Counts code points, not bytes, so maxLength limits characters; npos marks text that is not
// UTF-8.
std::size_t char_count(const std::string& text) {
    auto points = decode_utf8(text);
    return points ? points->size() : std::string::npos;
}

// The strict parser only validates the text and requires an object; the ordered parse that follows
// is the value used. A failure inside read_file propagates unchanged.
OJson read_schema(const fs::path& file) {
    std::string text = read_file(file);
    auto parsed = parse_json_strict(text);
    if (!parsed.ok() || !parsed.value.is_object())
        throw ReportSchemaUnavailable("Report schema is unreadable: " + file.filename().string());
    return OJson::parse(text);
}

// A schema that holds the wrong kind of value where the subset expects a number or a pattern is as
// unusable as one that cannot be read.
bool conforms(const OJson& schema, const OJson& value) {
    // A violation in the data yields false, while a fault in the schema (a wrong-typed keyword
    // read through get<>, or a pattern that does not compile) escalates, so a broken schema is
    // never reported as a bad report.
    try {
        return schema_violation(schema, value).empty();
    } catch (const nlohmann::json::exception&) {
        throw ReportSchemaUnavailable("Report schema is not in the supported form");
    } catch (const std::invalid_argument&) {
        throw ReportSchemaUnavailable("Report schema pattern does not compile");
    }
}

// Indent -1 gives a single line, and JSON escapes any newline inside strings, so each event is
// exactly one line of events.jsonl; ensure_ascii false keeps UTF-8 as is.
std::string dump_compact(const OJson& value) { return value.dump(-1, ' ', false); }

// True for 32 or more consecutive hex digits anywhere; any other character resets the count, so a
// run broken by a dash never counts as one.
bool has_hex_run(std::string_view text) {
    std::size_t run = 0;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        run = hex ? run + 1 : 0;
        if (run >= 32) return true;
    }
    return false;
}

// Only ASCII spaces are trimmed; callers apply it after cutting with substr, which can leave a
// space at the end.
std::string trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

// _model empties any string containing '/', so the slash is changed before filtering; the
// replacement has the same length, so the search resumes 9 bytes on.
std::string replace_gnu_linux(std::string text) {
    for (auto at = text.find("GNU/Linux"); at != std::string::npos; at = text.find("GNU/Linux", at + 9))
        text.replace(at, 9, "GNU-Linux");
    return text;
}

// Shell-style KEY=value lines, read as data: quotes are removed and backslash escapes resolved, nothing is
// expanded or run.
std::string os_release_value(std::string_view text, std::string_view key) {
    // The last matching line wins because found is overwritten; a missing key gives "". Quotes are
    // removed only when both ends carry the same quote character.
    std::string found;
    std::vector<std::string> lines;
    LineSplitter splitter;
    splitter.feed(text, lines);
    splitter.finish(lines);
    for (const auto& raw : lines) {
        std::string_view line = strip_ascii(raw);
        if (line.empty() || line.front() == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || strip_ascii(line.substr(0, eq)) != key) continue;
        std::string_view value = strip_ascii(line.substr(eq + 1));
        std::string out;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            char quote = value.front();
            value = value.substr(1, value.size() - 2);
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Inside double quotes a backslash is dropped and the next character kept
                // literally; a backslash at the very end stays, and single-quoted values stay
                // verbatim.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                out += value[i];
            }
        } else {
            out = std::string(value);
        }
        found = out;
    }
    return found;
}

// Reads the release files and uname afresh on every call.
std::string platform_text_now() { return linux_platform_version(); }

// Only the category, the component, and each frame's component and line reach the report;
// ordered_json keeps these keys in insertion order.
OJson exception_object(const ExceptionEvidence& evidence) {
    OJson frames = OJson::array();
    for (const auto& frame : evidence.frames) {
        OJson item = OJson::object();
        item["component"] = frame.component;
        item["line"] = frame.line;
        frames.push_back(std::move(item));
    }
    OJson out = OJson::object();
    out["category"] = evidence.category;
    out["component"] = evidence.component;
    out["frames"] = std::move(frames);
    return out;
}

// Built from the incident as passed in; for a report without diagnostics build_snapshot passes the
// Incident::manual copy, so these fields come from that.
std::string summary_text(const Incident& incident) {
    std::string out = "Kelvora problem report\n";
    out += "Operation: " + incident.operation + "\n";
    out += "Physical write: " + incident.write_result + "\n";
    out += "Verification: " + incident.verification_result + "\n";
    out += "Error code: " + incident.error_code + "\n";
    out += "Recovery attempts: " + std::to_string(incident.recovery_attempts) + "\n";
    if (incident.exception) {
        out += "Exception category: " + incident.exception->category + "\n";
        out += "Component: " + incident.exception->component + "\n";
    }
    out += "\n";
    out += "Included: structured evidence and filtered description.\n";
    out += "Excluded: raw logs, source files, commands, images and manifests.\n";
    return out;
}

// Little-endian, as ZIP requires; bits above 16 are dropped. put32 writes the low half first.
void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Classic ZIP, identical for identical entries: no times but the DOS epoch, no extras, no comments.
constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_OF_DIRECTORY = 0x06054b50;
constexpr unsigned VERSION_NEEDED = 20;                    // 2.0: stored entries, no Zip64
constexpr unsigned VERSION_MADE_BY = 0x0314;               // Unix host, 2.0
constexpr unsigned DOS_TIME = 0x0000;                      // 00:00:00
constexpr unsigned DOS_DATE = 0x0021;                      // 1980-01-01
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0x81800000;  // regular file, 0600, in the upper 16 bits

// The fields that the local header and the central record share, written by the same code so the
// two always agree. Both sizes are equal because entries are stored uncompressed.
void put_common(std::string& out, std::uint32_t crc, std::size_t size, std::size_t name_size) {
    put16(out, VERSION_NEEDED);
    put16(out, 0);  // flags: sizes in the header, ASCII names
    put16(out, 0);  // method: stored
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(size));  // compressed size
    put32(out, static_cast<std::uint32_t>(size));  // uncompressed size
    put16(out, static_cast<unsigned>(name_size));
    put16(out, 0);  // extra field length
}

}  // namespace

fs::path report_schema_dir() { return resource_tree() / "diagnostics" / "schemas"; }

// The glibc version is read at run time; _GLIBCXX_RELEASE is the libstdc++ major release fixed at
// build time.
std::string runtime_version_text() {
    return fmt::format("glibc {}; libstdc++ {}", ::gnu_get_libc_version(), _GLIBCXX_RELEASE);
}

// Returns "" when the value conforms, otherwise the first violation with its member path, such as
// "drive: model: too long". const and enum are checked before the type.
std::string schema_violation(const OJson& schema, const OJson& value) {
    if (!schema.is_object() || !schema.contains("type") || !schema["type"].is_string())
        throw ReportSchemaUnavailable("Report schema node without a type");
    const std::string type = schema["type"];
    if (schema.contains("const") && value != schema["const"]) return "not the constant";
    if (schema.contains("enum")) {
        const auto& options = schema["enum"];
        if (!options.is_array() || std::find(options.begin(), options.end(), value) == options.end())
            return "not one of the values";
    }
    if (type == "object") {
        if (!value.is_object()) return "not an object";
        const OJson empty = OJson::object();
        const OJson& properties = schema.contains("properties") ? schema["properties"] : empty;
        // A required name that is not a string is reported as missing rather than treated as a
        // schema fault.
        if (schema.contains("required"))
            for (const auto& name : schema["required"])
                if (!name.is_string() || !value.contains(name.get<std::string>())) return "missing " + name.dump();
        // Every member must be declared in properties, so an extra member fails with "unknown
        // member" even where the schema never says so.
        for (const auto& [name, member] : value.items()) {
            if (!properties.contains(name)) return "unknown member " + name;
            std::string inner = schema_violation(properties[name], member);
            if (!inner.empty()) return name + ": " + inner;
        }
        return "";
    }
    if (type == "array") {
        if (!value.is_array()) return "not an array";
        std::size_t min_items = schema.value("minItems", std::size_t{0});
        if (value.size() < min_items) return "too few items";
        if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<std::size_t>())
            return "too many items";
        if (!schema.contains("items")) throw ReportSchemaUnavailable("Report schema array without items");
        for (const auto& item : value) {
            std::string inner = schema_violation(schema["items"], item);
            if (!inner.empty()) return "item: " + inner;
        }
        return "";
    }
    if (type == "string") {
        if (!value.is_string()) return "not a string";
        const std::string& text = value.get_ref<const std::string&>();
        // A two-byte "é" counts as one character against maxLength.
        std::size_t length = char_count(text);
        if (length == std::string::npos) return "not UTF-8";
        if (schema.contains("maxLength") && length > schema["maxLength"].get<std::size_t>()) return "too long";
        if (schema.contains("pattern")) {
            // Compiled on every check. full_match anchors both ends, so a schema pattern without ^
            // and $ still has to cover the whole string, and hitting the match limits counts as a
            // mismatch.
            Pattern pattern(schema["pattern"].get<std::string>());
            if (!pattern.full_match(text)) return "does not match its pattern";
        }
        return "";
    }
    if (type == "integer") {
        if (!value.is_number_integer()) return "not an integer";
        // An unsigned value above INT64_MAX is refused before get<std::int64_t> could wrap it into
        // a negative number.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return "out of range";
        std::int64_t number = value.get<std::int64_t>();
        if (schema.contains("minimum") && number < schema["minimum"].get<std::int64_t>()) return "below minimum";
        if (schema.contains("maximum") && number > schema["maximum"].get<std::int64_t>()) return "above maximum";
        return "";
    }
    return "unknown type " + type;
}

// Each entry's local header, name and data go into archive, while its central record collects in
// directory; the directory and end record follow. Identical entries give identical bytes. A local
// header takes 30 bytes, so for "report.json" (11 bytes) the data starts at offset 41.
std::string stored_zip(const std::vector<BundleEntry>& entries) {
    std::string archive, directory;
    for (const auto& entry : entries) {
        auto limit = std::find_if(ENTRY_LIMITS.begin(), ENTRY_LIMITS.end(),
                                  [&](const EntryLimit& admitted) { return admitted.name == entry.name; });
        // Only names listed in ENTRY_LIMITS are admitted, each with non-empty text no larger than
        // its own limit.
        if (limit == ENTRY_LIMITS.end() || entry.text.empty() || entry.text.size() > limit->limit)
            reject("Invalid KRP entry.");
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.text.data()), static_cast<uInt>(entry.text.size())));
        // Captured before the header is written, because the central record must point at the
        // local header's first byte.
        auto offset = static_cast<std::uint32_t>(archive.size());

        put32(archive, LOCAL_HEADER);
        put_common(archive, crc, entry.text.size(), entry.name.size());
        archive += entry.name;
        archive += entry.text;

        put32(directory, CENTRAL_HEADER);
        put16(directory, VERSION_MADE_BY);
        put_common(directory, crc, entry.text.size(), entry.name.size());
        put16(directory, 0);  // file comment length
        put16(directory, 0);  // disk number
        put16(directory, 0);  // internal attributes
        put32(directory, EXTERNAL_ATTRIBUTES);
        put32(directory, offset);
        // A central record takes 46 bytes plus the name; directory.size() below is the sum of
        // these.
        directory += entry.name;
    }
    auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, END_OF_DIRECTORY);
    put16(archive, 0);  // this disk
    put16(archive, 0);  // disk with the directory
    put16(archive, static_cast<unsigned>(entries.size()));
    put16(archive, static_cast<unsigned>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directory_offset);
    put16(archive, 0);  // comment length
    return archive;
}

ReportSnapshot build_snapshot(const Incident& given, std::string_view description, bool include_diagnostics,
                              const std::optional<std::string>& platform, const SnapshotSettings& settings) {
    // settings may supply a clock and an identity; otherwise the system ones are used.
    const Clock& clock = settings.clock ? *settings.clock : system_clock();
    const LocalIdentity identity = settings.identity ? *settings.identity : local_identity();
    // Whole seconds, so format_timestamp and parse_timestamp round-trip every time derived from
    // now.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.wall_now());

    Incident incident = given;
    // Without diagnostics, only the incident id survives; the manual template's start, finish and
    // every event time become now, so the chronology checks below hold.
    if (!include_diagnostics) {
        incident = Incident::manual();
        incident.incident_id = given.incident_id;
        incident.started_at = incident.finished_at = format_timestamp(now);
        for (auto& event : incident.events) event.timestamp = incident.started_at;
    }

    auto finished = parse_timestamp(incident.finished_at);
    // generated_at is never earlier than finished_at: a finish at 10:00:05 against a clock reading
    // 10:00:03 gives 10:00:05.
    Seconds generated_time = finished && *finished > now ? *finished : now;
    std::string generated_at = format_timestamp(generated_time);
    std::string platform_text = platform ? *platform : platform_text_now();

    OJson report = OJson::object();
    report["schema_version"] = SCHEMA_VERSION;
    report["incident_id"] = incident.incident_id;
    report["kelvora_version"] = std::string(APP_VERSION);
    report["platform"] = OJson::object();
    report["platform"]["system"] = "Linux";
    report["platform"]["version"] = platform_text;
    report["runtime_version"] = settings.runtime_version;
    report["operation"] = incident.operation;
    report["drive"] = OJson::object();
    // Each drive string is "" unless its screened form holds only _model's narrow character set,
    // cut to 64, 64 or 32 characters.
    report["drive"]["manufacturer"] = _model(incident.manufacturer, 64, identity);
    report["drive"]["model"] = _model(incident.model, 64, identity);
    report["drive"]["firmware"] = _model(incident.firmware, 32, identity);
    report["medium"] = OJson::object();
    report["medium"]["type"] = incident.medium_type;
    report["medium"]["session_count"] = incident.session_count;
    report["write_result"] = incident.write_result;
    report["verification_result"] = incident.verification_result;
    report["error_code"] = incident.error_code;
    report["recovery_attempts"] = incident.recovery_attempts;
    report["started_at"] = incident.started_at;
    report["finished_at"] = incident.finished_at;
    report["generated_at"] = generated_at;
    // An empty description leaves explanation out entirely; otherwise it is screened to at most
    // 2048 characters.
    if (!description.empty()) report["explanation"] = screened_text(description, DEFAULT_SCREEN_LIMIT, identity);
    if (incident.exception) report["exception"] = exception_object(*incident.exception);

    const OJson report_schema = read_schema(settings.schema_dir / "report.json");
    const OJson event_schema = read_schema(settings.schema_dir / "event.json");
    if (!conforms(report_schema, report)) reject("Invalid KRP diagnostic field.");

    auto started = parse_timestamp(incident.started_at);
    auto generated = parse_timestamp(generated_at);
    // finished is empty when finished_at did not parse, even though generated_time fell back to
    // now above.
    if (!started || !finished || !generated) reject("Invalid KRP timestamp.");
    if (*started > *finished || *finished > *generated || incident.events.empty() ||
        incident.events.size() > MAX_REPORT_EVENTS)
        reject("Invalid KRP chronology.");

    Seconds previous_time = *started;
    // Starting at -1 lets the first event report 0; both event times and elapsed values must never
    // decrease.
    std::int64_t previous_elapsed = -1;
    // Milliseconds from start to generation plus one second of slack: started 10:00:00 and
    // generated 10:00:30 give 31000.
    const std::int64_t elapsed_bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(*generated - *started).count() + 1000;
    std::string events;
    for (const auto& event : incident.events) {
        OJson object = event.as_dict();
        if (!conforms(event_schema, object)) reject("Invalid KRP diagnostic field.");
        auto time = parse_timestamp(event.timestamp);
        if (!time || *time < previous_time || *time > *generated || event.elapsed_ms < previous_elapsed ||
            event.elapsed_ms > elapsed_bound)
            reject("Invalid KRP event chronology.");
        previous_time = *time;
        previous_elapsed = event.elapsed_ms;
    }
    // The lines are written only after every event has passed the checks; each must fit
    // MAX_EVENT_LINE_BYTES.
    for (const auto& event : incident.events) {
        std::string line = dump_compact(event.as_dict());
        if (line.size() > MAX_EVENT_LINE_BYTES) reject("KRP event is too large.");
        events += line + "\n";
    }

    std::vector<BundleEntry> entries = {
        {"report.json", report.dump(2, ' ', false) + "\n"},
        {"events.jsonl", std::move(events)},
        {"summary.txt", summary_text(incident)},
    };
    std::size_t total = 0;
    for (const auto& entry : entries) total += entry.text.size();
    // The texts are limited before zipping; the payload limit below then also covers the ZIP
    // headers.
    if (total > MAX_TEXT_BYTES) reject("KRP report is too large.");
    std::string payload = stored_zip(entries);
    if (payload.size() > MAX_UPLOAD_BYTES) reject("KRP upload is too large.");
    return ReportSnapshot{incident.incident_id, std::move(entries), std::move(payload)};
}

void save_snapshot(const ReportSnapshot& snapshot, const fs::path& destination, const DurableCalls& calls) {
    fs::path folder = destination.parent_path();
    // A bare file name is placed in the current directory; a name of "." or ".." cannot be a file
    // and fails as is_a_directory.
    if (folder.empty()) folder = ".";
    std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..")
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), destination.string());
    UniqueFd dir = open_folder(folder);
    if (!dir) throw_file_error("Cannot open folder", folder);
    std::random_device random;
    // Two 32-bit draws, each as 8 hex digits, behind a leading dot, in the same folder as the
    // destination.
    std::string temp = fmt::format(".kelvora-report-{:08x}{:08x}", random(), random());
    replace_file_at(dir.get(), name, snapshot.payload, 0600, folder, temp, calls);
}

std::string linux_platform_version(std::string_view os_release, std::string_view kernel_release,
                                   const LocalIdentity& identity) {
    // PRETTY_NAME is preferred; the NAME and VERSION_ID fallback applies when it filters to "" or
    // is just "Linux", and "Linux" is the last resort.
    std::string distribution = _model(replace_gnu_linux(os_release_value(os_release, "PRETTY_NAME")), 256, identity);
    if (distribution.empty() || distribution == "Linux") {
        std::string name = _model(replace_gnu_linux(os_release_value(os_release, "NAME")), 256, identity);
        std::string version = _model(os_release_value(os_release, "VERSION_ID"), 64, identity);
        distribution = name.empty() ? "Linux" : version.empty() ? name : name + " " + version;
    }
    // A long hex run reads as an identifier, so it replaces the whole name rather than being cut
    // out.
    if (has_hex_run(distribution)) distribution = "Linux";

    std::string kernel = _model(kernel_release, 256, identity);
    if (kernel.empty() || has_hex_run(kernel)) kernel = "unknown";
    // _model output is ASCII, so cutting at 49 bytes cuts at 49 characters.
    kernel = trim_spaces(std::string_view(kernel).substr(0, 49));

    std::string suffix = " (Linux " + kernel + ")";
    // The distribution is shortened so that it and the kernel suffix together fit
    // MAX_PLATFORM_CHARS.
    distribution = trim_spaces(std::string_view(distribution).substr(0, MAX_PLATFORM_CHARS - suffix.size()));
    return distribution + suffix;
}

std::string linux_platform_version() {
    std::string os_release;
    // The first readable file wins; if neither can be read the empty text leads to "Linux".
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            os_release = read_file(file);
            break;
        } catch (const std::system_error&) {
        }
    }
    utsname system{};
    // A failed uname gives an empty release, which becomes "unknown".
    std::string kernel = ::uname(&system) == 0 ? system.release : "";
    return linux_platform_version(os_release, kernel, local_identity());
}

std::pair<std::string, std::string> platform_display(std::string_view platform) {
    constexpr std::string_view MARK = " (Linux ";
    // The last " (Linux " is used, so a distribution name that itself contains the mark stays
    // whole: "Example (Linux k)" gives {"Example", "k"}. Text without the mark or the closing ')'
    // is returned whole, beside "Linux".
    auto at = platform.rfind(MARK);
    if (at == std::string_view::npos || platform.empty() || platform.back() != ')')
        return {"Linux", std::string(platform)};
    std::string_view kernel = platform.substr(at + MARK.size());
    kernel.remove_suffix(1);
    return {std::string(platform.substr(0, at)), std::string(kernel)};
}

}  // namespace kelvora
