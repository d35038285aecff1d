/*
 * Builds problem-report snapshots from recorded incidents and checks the results byte for byte. It
 * covers the filtering of free text, drive strings and platform text, the message each
 * out-of-range or out-of-order piece of evidence is rejected with, the schema subset keyword by
 * keyword, and the stored ZIP profile as python3, unzip and zipinfo read it. The
 * ReportSnapshotTest fixture pins a manual clock at 10:06 on the incident's day and uses the
 * shipped schema folder, so every build passes through build_snapshot with the same platform text,
 * runtime string and local identity. SaveSnapshotTest adds a temporary folder and checks that a
 * save replaces the destination with a 0600 file. On permission or full-disk failures it checks
 * that the old file stays and no temporary file is left.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

#include "core/app.h"
#include "diagnostics/report_snapshot.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testing::TempDir;

// The filters replace this identity's names. That is why "ann saw it" comes back as "{USER} saw
// it", and why a release name containing kelvbox is dropped to "Linux".
const LocalIdentity ANN{"/home/ann", "kelvbox", "ann"};
// Already in the collector's output form: '/' in the release name became '-' and the kernel is
// appended in parentheses, as the first PlatformText case produces from Debian release data.
const std::string PLATFORM = "Debian GNU-Linux 12 (bookworm) (Linux 6.1.0-13-amd64)";
// A well-formed UUID; the "no UUID" rejection case swaps in a path-like string instead.
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A UTC instant on the fixed incident day, so at(10, 6) is 2026-10-01T10:06:00Z, the generated_at
// that the fixture's clock yields.
std::chrono::system_clock::time_point at(int hour, int minute, int second = 0) {
    using namespace std::chrono;
    return sys_days(year(2026) / 10 / 1) + hours(hour) + minutes(minute) + seconds(second);
}

// A five-minute failed write with three events in time order, with elapsed_ms counted from
// started_at (60,000 at 10:01, 300,000 at 10:05), and with every drive and medium field set. Each
// rejection case changes one thing in this baseline, which passes on its own.
Incident failed_write() {
    Incident incident;
    incident.operation = "write";
    incident.incident_id = ID;
    incident.started_at = "2026-10-01T10:00:00Z";
    incident.finished_at = "2026-10-01T10:05:00Z";
    incident.events = {
        {"2026-10-01T10:00:00Z", "info", "inspection", "MEDIA_INSPECTION_STARTED", 0, {}},
        {"2026-10-01T10:01:00Z", "info", "write", "WRITE_STARTED", 60000, {{"bytes_processed", std::int64_t{1048576}}}},
        {"2026-10-01T10:05:00Z", "error", "write", "WRITE_FAILED", 300000, {}},
    };
    incident.manufacturer = "HL-DT-ST";
    incident.model = "BD-RE BU40N";
    incident.firmware = "1.05";
    incident.medium_type = "BD-R";
    incident.session_count = 1;
    incident.write_result = "failed";
    incident.error_code = "WRITE_ERROR";
    incident.recovery_attempts = 2;
    // Both frames name components inside the program; a frame naming a library path is rejected
    // further down.
    incident.exception = ExceptionEvidence{
        "std::runtime_error",
        "kelvora.optical.cdrskin_backend",
        {{"kelvora.engine.burn_engine", 210}, {"kelvora.optical.cdrskin_backend", 77}},
    };
    return incident;
}

class ReportSnapshotTest : public ::testing::Test {
protected:
    // Wall time 10:06 is one minute after finished_at, so generated_at is 10:06:00 unless a test
    // moves this clock.
    ManualClock clock{1000.0, at(10, 6)};
    // settings points at the fixture's own clock, so set_wall affects every later build. Tests may
    // also swap schema_dir for a temporary folder before building.
    SnapshotSettings settings{report_schema_dir(), &clock, ANN, "glibc 2.36; libstdc++ 12"};

    // Passes the fixed PLATFORM rather than this machine's text, so outputs can be compared
    // exactly. The description defaults to empty, which leaves explanation out of report.json.
    ReportSnapshot build(const Incident& incident, std::string_view description = "", bool diagnostics = true) {
        return build_snapshot(incident, description, diagnostics, PLATFORM, settings);
    }

    // Yields the ReportRejected message, or an empty string when the build succeeds, so a single
    // EXPECT_EQ covers both passing and failing incidents.
    std::string rejection(const Incident& incident) {
        return testing::error_text<ReportRejected>([&] { build(incident); });
    }

    // Entry 0 is report.json in every snapshot built here. It is parsed as ordered JSON so that
    // key order is kept; at(0) throws if there are no entries.
    static OJson report_of(const ReportSnapshot& snapshot) { return OJson::parse(snapshot.entries.at(0).text); }
};

// The three entries exactly, for a failed write with exception evidence and a description.
const char* const REPORT_JSON = R"J({
  "schema_version": 1,
  "incident_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "kelvora_version": "@VERSION@",
  "platform": {
    "system": "Linux",
    "version": "Debian GNU-Linux 12 (bookworm) (Linux 6.1.0-13-amd64)"
  },
  "runtime_version": "glibc 2.36; libstdc++ 12",
  "operation": "write",
  "drive": {
    "manufacturer": "HL-DT-ST",
    "model": "BD-RE BU40N",
    "firmware": "1.05"
  },
  "medium": {
    "type": "BD-R",
    "session_count": 1
  },
  "write_result": "failed",
  "verification_result": "not_started",
  "error_code": "WRITE_ERROR",
  "recovery_attempts": 2,
  "started_at": "2026-10-01T10:00:00Z",
  "finished_at": "2026-10-01T10:05:00Z",
  "generated_at": "2026-10-01T10:06:00Z",
  "explanation": "Stopped at 43%, log in {PATH}",
  "exception": {
    "category": "std::runtime_error",
    "component": "kelvora.optical.cdrskin_backend",
    "frames": [
      {
        "component": "kelvora.engine.burn_engine",
        "line": 210
      },
      {
        "component": "kelvora.optical.cdrskin_backend",
        "line": 77
      }
    ]
  }
}
)J";

// One compact JSON object per line, each ending in a newline, with keys in the same order. An
// empty attributes map is written as {} rather than left out.
const char* const EVENTS_JSONL =
    R"J({"timestamp":"2026-10-01T10:00:00Z","severity":"info","phase":"inspection","code":"MEDIA_INSPECTION_STARTED","elapsed_ms":0,"attributes":{}}
{"timestamp":"2026-10-01T10:01:00Z","severity":"info","phase":"write","code":"WRITE_STARTED","elapsed_ms":60000,"attributes":{"bytes_processed":1048576}}
{"timestamp":"2026-10-01T10:05:00Z","severity":"error","phase":"write","code":"WRITE_FAILED","elapsed_ms":300000,"attributes":{}}
)J";

// Only coded values appear here: neither the description nor the drive strings reach the summary.
const char* const SUMMARY_TXT =
    "Kelvora problem report\n"
    "Operation: write\n"
    "Physical write: failed\n"
    "Verification: not_started\n"
    "Error code: WRITE_ERROR\n"
    "Recovery attempts: 2\n"
    "Exception category: std::runtime_error\n"
    "Component: kelvora.optical.cdrskin_backend\n"
    "\n"
    "Included: structured evidence and filtered description.\n"
    "Excluded: raw logs, source files, commands, images and manifests.\n";

TEST_F(ReportSnapshotTest, EntriesByteForByte) {
    // Both the BEL byte and the absolute path are filtered. The expected explanation ends in
    // "{PATH}", so a path with a control character inside it still becomes a single placeholder.
    auto snapshot = build(failed_write(), "Stopped at 43%, log in /var/log/kv\x07.txt");
    std::string report = REPORT_JSON;
    // REPORT_JSON holds @VERSION@ so the literal does not depend on the build's version; 9 is the
    // length of the placeholder.
    report.replace(report.find("@VERSION@"), 9, APP_VERSION);
    EXPECT_EQ(snapshot.incident_id, ID);
    EXPECT_EQ(snapshot.entries,
              (std::vector<BundleEntry>{
                  {"report.json", report}, {"events.jsonl", EVENTS_JSONL}, {"summary.txt", SUMMARY_TXT}}));
}

TEST_F(ReportSnapshotTest, ManualReportsAndWithheldDiagnostics) {
    Incident manual = Incident::manual();
    auto plain = build(manual);
    OJson report = report_of(plain);
    EXPECT_FALSE(report.contains("explanation"));
    EXPECT_FALSE(report.contains("exception"));
    // A manual report still has exactly one event line, since every line ends in a newline.
    EXPECT_EQ(std::count(plain.entries[1].text.begin(), plain.entries[1].text.end(), '\n'), 1);

    // Without diagnostics nothing of the failed write goes out but its id, the versions and the description.
    auto withheld = build(failed_write(), "ann saw it", false);
    report = report_of(withheld);
    EXPECT_EQ(withheld.incident_id, ID);
    EXPECT_EQ(report["incident_id"], ID);
    EXPECT_EQ(report["operation"], "manual");
    EXPECT_EQ(report["error_code"], "NONE");
    EXPECT_EQ(report["drive"]["model"], "");
    EXPECT_EQ(report["explanation"], "{USER} saw it");
    EXPECT_FALSE(report.contains("exception"));
    // started_at falls back to the generation time 10:06:00 rather than the withheld write's
    // 10:00:00.
    EXPECT_EQ(report["started_at"], "2026-10-01T10:06:00Z");
    // The only event is the manual-report opener, not any of the three write events.
    EXPECT_NE(withheld.entries[1].text.find("MANUAL_REPORT_OPENED"), std::string::npos);
    EXPECT_EQ(std::count(withheld.entries[1].text.begin(), withheld.entries[1].text.end(), '\n'), 1);
}

TEST_F(ReportSnapshotTest, GeneratedAtIsNeverBeforeTheFinish) {
    clock.set_wall(at(9, 0));  // stepped back behind the incident
    auto snapshot = build(failed_write());
    // With the wall clock at 09:00, generated_at is raised to finished_at (10:05:00) instead of
    // taking the earlier clock value.
    EXPECT_EQ(report_of(snapshot)["generated_at"], "2026-10-01T10:05:00Z");
}

TEST_F(ReportSnapshotTest, UnsafeDriveTextIsSentEmpty) {
    Incident incident = failed_write();
    incident.model = "BD/RE model.iso";
    incident.manufacturer = "Caf\xc3\xa9";
    incident.firmware = std::string(40, 'F');
    // Three kinds of unfit text: a slash, a non-ASCII byte pair and an overlong string. Model and
    // manufacturer come back empty, while the 40-character firmware is cut to its first 32
    // characters.
    OJson drive = report_of(build(incident))["drive"];
    EXPECT_EQ(drive["model"], "");
    EXPECT_EQ(drive["manufacturer"], "");
    EXPECT_EQ(drive["firmware"], std::string(32, 'F'));
}

TEST_F(ReportSnapshotTest, RejectionsWithTheirMessages) {
    struct Case {
        const char* what;
        std::function<void(Incident&)> change;
        std::string message;
    };
    // A verification event with a chosen time and elapsed milliseconds, for the cases that append
    // a fourth event after the baseline's three.
    auto event = [](std::string ts, std::int64_t elapsed) {
        return Event{std::move(ts), "info", "verification", "VERIFICATION_STARTED", elapsed, {}};
    };
    // Bounds in numbers: start 10:00:00 and generation 10:06:00 leave 360,000 ms, so an event at
    // 10:06:01, or one claiming 361,001 ms elapsed, falls outside the run. Lowering the third
    // event to 59,999 ms puts it below the second's 60,000. A malformed shape (offset, fraction)
    // is a diagnostic-field error, while a well-shaped but impossible date gets the timestamp
    // message.
    const std::vector<Case> cases = {
        {"elapsed going back", [&](Incident& i) { i.events[2].elapsed_ms = 59999; }, "Invalid KRP event chronology."},
        {"event before the start", [&](Incident& i) { i.events[0].timestamp = "2026-10-01T09:59:59Z"; },
         "Invalid KRP event chronology."},
        {"event after generation", [&](Incident& i) { i.events.push_back(event("2026-10-01T10:06:01Z", 360000)); },
         "Invalid KRP event chronology."},
        {"elapsed beyond the run", [&](Incident& i) { i.events.push_back(event("2026-10-01T10:05:00Z", 361001)); },
         "Invalid KRP event chronology."},
        {"event time going back", [&](Incident& i) { i.events[2].timestamp = "2026-10-01T10:00:30Z"; },
         "Invalid KRP event chronology."},
        {"a 30th of February", [&](Incident& i) { i.started_at = "2026-02-30T10:00:00Z"; }, "Invalid KRP timestamp."},
        {"an offset", [&](Incident& i) { i.finished_at = "2026-10-01T10:05:00+00:00"; },
         "Invalid KRP diagnostic field."},
        {"a fraction", [&](Incident& i) { i.events[0].timestamp = "2026-10-01T10:00:00.5Z"; },
         "Invalid KRP diagnostic field."},
        {"finish before start", [&](Incident& i) { i.started_at = "2026-10-01T10:05:01Z"; }, "Invalid KRP chronology."},
        {"no events", [&](Incident& i) { i.events.clear(); }, "Invalid KRP chronology."},
        {"1001 events", [&](Incident& i) { i.events.resize(1001, i.events[0]); }, "Invalid KRP chronology."},
        {"unknown event code", [&](Incident& i) { i.events[0].code = "DISC_EJECTED"; },
         "Invalid KRP diagnostic field."},
        {"unknown attribute",
         [&](Incident& i) {
             // An attribute key outside the event vocabulary is refused even though its value is a
             // plain string.
             i.events[1].attributes = {{"path", std::string("/x")}};
         },
         "Invalid KRP diagnostic field."},
        {"unknown medium", [&](Incident& i) { i.medium_type = "floppy"; }, "Invalid KRP diagnostic field."},
        {"sessions out of range", [&](Incident& i) { i.session_count = 10001; }, "Invalid KRP diagnostic field."},
        {"unknown error code", [&](Incident& i) { i.error_code = "write_error"; }, "Invalid KRP diagnostic field."},
        {"nine frames", [&](Incident& i) { i.exception->frames.resize(9, i.exception->frames[0]); },
         "Invalid KRP diagnostic field."},
        {"frame outside the program", [&](Incident& i) { i.exception->frames[0].component = "/usr/lib/libc.so"; },
         "Invalid KRP diagnostic field."},
        {"id that is no UUID", [&](Incident& i) { i.incident_id = "../../etc"; }, "Invalid KRP diagnostic field."},
    };
    // Each case starts from a fresh baseline, so only its own change is in play, and the exact
    // message is compared, not only the throw.
    for (const auto& c : cases) {
        Incident incident = failed_write();
        c.change(incident);
        EXPECT_EQ(rejection(incident), c.message) << c.what;
    }
    // The unchanged baseline must pass, which ties each failure above to its single change.
    EXPECT_EQ(rejection(failed_write()), "");
}

// The shipped schemas admit every value the program's incidents can hold.
TEST_F(ReportSnapshotTest, SchemasAdmitTheWholeVocabulary) {
    // Every ErrorCode, mapped through incident_error_code, must satisfy report.json's error-code
    // rule.
    for (ErrorCode code : all_error_codes()) {
        Incident incident = failed_write();
        incident.error_code = incident_error_code(code);
        EXPECT_EQ(rejection(incident), "") << incident.error_code;
    }
    // Further codes an incident may carry, each checked on its own.
    for (const char* code : {"NONE", "UNKNOWN", "UNEXPECTED_EXCEPTION", "UNCLEAN_SHUTDOWN"}) {
        Incident incident = failed_write();
        incident.error_code = code;
        EXPECT_EQ(rejection(incident), "") << code;
    }
    EXPECT_EQ(rejection(Incident::unclean()), "");
    // This machine's own platform text, runtime and local facts.
    EXPECT_NO_THROW(build_snapshot(Incident::manual(), "a description"));
    // An unexpected-exception incident built from a std::ios_base::failure must also be accepted.
    EXPECT_EQ(rejection(Incident::unexpected(std::make_exception_ptr(std::ios_base::failure("x")), "startup")), "");

    // The recorder's wall time of 10:00 comes before the fixture's 10:06, so the recorded events
    // fall before generated_at.
    ManualClock recording(50.0, at(10, 0));
    IncidentRecorder recorder("verify", std::nullopt, std::nullopt, recording);
    recorder.event("MEDIA_INSPECTION_STARTED", "inspection");
    // Values at their extremes: MAX_WRITTEN_BYTES for bytes_processed and 1000 for attempt,
    // alongside ten event codes and the warning and error severities.
    recorder.event("WRITE_STARTED", "write", "info", {{"bytes_processed", MAX_WRITTEN_BYTES}});
    recorder.event("WRITE_COMPLETED", "write");
    recorder.event("OPERATION_CANCELLED", "inspection", "warning");
    recorder.event("OPERATION_FAILED", "inspection", "warning");
    recorder.event("READBACK_WAITING", "readback_wait", "warning");
    recorder.event("TRAY_RECOVERY_STARTED", "tray_recovery", "info", {{"attempt", std::int64_t{1000}}});
    recorder.event("VERIFICATION_STARTED", "verification");
    recorder.event("VERIFICATION_FAILED", "verification", "error");
    recorder.event("VERIFICATION_PASSED", "verification");
    // A passed write with a cancelled verification and 1000 recovery attempts must also be
    // admitted.
    recorder.update({.write_result = "passed",
                     .verification_result = "cancelled",
                     .error_code = "CANCELLED",
                     .recovery_attempts = 1000});
    EXPECT_EQ(rejection(recorder.incident()), "");
}

TEST_F(ReportSnapshotTest, EventAndTextLimits) {
    // The shipped event schema admits no event that long, so a wider one stands in for a future vocabulary.
    TempDir schemas;
    // Only event.json is widened; report.json is copied unchanged so the report checks stay the
    // shipped ones.
    fs::copy_file(report_schema_dir() / "report.json", schemas / "report.json");
    OJson event = OJson::parse(testing::read_all(report_schema_dir() / "event.json"));
    // Adds a free string attribute, note, so event lines can be grown to any length.
    event["properties"]["attributes"]["properties"]["note"] = {{"type", "string"}};
    schemas.write("event.json", event.dump());
    settings.schema_dir = schemas.path();

    // resize keeps the baseline's three events and appends copies of the noted event: a count of 4
    // adds one copy, 300 adds 297.
    auto with_note = [](std::size_t events, std::size_t note) {
        Incident incident = failed_write();
        incident.events.resize(events, Event{"2026-10-01T10:05:00Z",
                                             "info",
                                             "write",
                                             "WRITE_COMPLETED",
                                             300000,
                                             {{"note", std::string(note, 'n')}}});
        return incident;
    };
    // A line of exactly 2,048 bytes passes; one byte more is too large.
    const std::size_t frame =
        Event{"2026-10-01T10:05:00Z", "info", "write", "WRITE_COMPLETED", 300000, {{"note", std::string()}}}
            .as_dict()
            .dump()
            .size();
    EXPECT_EQ(rejection(with_note(4, 2048 - frame)), "");
    EXPECT_EQ(rejection(with_note(4, 2049 - frame)), "KRP event is too large.");
    EXPECT_EQ(rejection(with_note(300, 1000)), "Invalid KRP entry.");  // events.jsonl above 262,144 bytes
    // With 1000 events of about a kilobyte each, the expected message is the report-size one, not
    // the entry one.
    EXPECT_EQ(rejection(with_note(1000, 1000)), "KRP report is too large.");
}

TEST_F(ReportSnapshotTest, UnreadableSchemaIsAFileFailure) {
    TempDir schemas;
    settings.schema_dir = schemas.path();
    // An empty schema folder: reading the schemas fails as a file error, not as a rejection.
    EXPECT_THROW(build(failed_write()), std::system_error);
    // A schema with a repeated type key cannot be used and is reported as ReportSchemaUnavailable.
    schemas.write("report.json", R"({"type": "object", "type": "array"})");
    schemas.write("event.json", "{}");
    EXPECT_THROW(build(failed_write()), ReportSchemaUnavailable);
    // A keyword with a wrongly typed value, a string minimum, also makes the schema unusable.
    schemas.write("report.json",
                  R"({"type": "object", "properties": {"schema_version": {"type": "integer", "minimum": "one"}}})");
    EXPECT_THROW(build(failed_write()), ReportSchemaUnavailable);
}

TEST(SchemaSubset, EachKeyword) {
    struct Case {
        const char* schema;
        const char* value;
        bool valid;
    };
    // Where the subset is strict: maxLength counts characters, so two é (four UTF-8 bytes) fit in
    // 2. A pattern must match the whole string, so "abcd" fails [a-c]+ and "ab" fails a|b.
    // Unlisted properties are refused, as are 1.0, true and a value beyond the signed 64-bit range
    // as integers. The number and boolean types match nothing.
    const std::vector<Case> cases = {
        {R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})", R"({"a":1})", true},
        {R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})", R"({})", false},
        {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1,"b":2})", false},
        {R"({"type":"object","properties":{}})", R"([])", false},
        {R"({"type":"integer","minimum":1,"maximum":3})", "3", true},
        {R"({"type":"integer","minimum":1,"maximum":3})", "4", false},
        {R"({"type":"integer","minimum":1})", "0", false},
        {R"({"type":"integer"})", "true", false},
        {R"({"type":"integer"})", "1.0", false},
        {R"({"type":"integer"})", "18446744073709551615", false},
        {R"({"type":"string","maxLength":2})", "\"\u00e9\u00e9\"", true},
        {R"({"type":"string","maxLength":2})", "\"abc\"", false},
        {R"({"type":"string","pattern":"[a-c]+"})", "\"abc\"", true},
        {R"({"type":"string","pattern":"[a-c]+"})", "\"abcd\"", false},
        {R"({"type":"string","pattern":"a|b"})", "\"ab\"", false},
        {R"({"type":"string"})", "1", false},
        {R"({"type":"array","minItems":1,"maxItems":2,"items":{"type":"string"}})", R"(["a","b"])", true},
        {R"({"type":"array","minItems":1,"maxItems":2,"items":{"type":"string"}})", R"([])", false},
        {R"({"type":"array","minItems":1,"maxItems":2,"items":{"type":"string"}})", R"(["a","b","c"])", false},
        {R"({"type":"array","items":{"type":"string"}})", R"(["a",1])", false},
        {R"({"type":"integer","const":1})", "1", true},
        {R"({"type":"integer","const":1})", "2", false},
        {R"({"type":"string","enum":["x","y"]})", "\"y\"", true},
        {R"({"type":"string","enum":["x","y"]})", "\"z\"", false},
        {R"({"type":"number"})", "1", false},
        {R"({"type":"boolean"})", "true", false},
    };
    for (const auto& c : cases) {
        // An empty violation means valid; the message is printed whenever the outcome differs from
        // the case.
        std::string violation = schema_violation(OJson::parse(c.schema), OJson::parse(c.value));
        EXPECT_EQ(violation.empty(), c.valid) << c.schema << " " << c.value << ": " << violation;
    }
}

TEST(PlatformText, FromReleaseDataAndKernel) {
    struct Case {
        std::string os_release;
        std::string kernel;
        std::string expected;
    };
    // A release name holding a run of 32 hex digits is dropped to "Linux"; a kernel string holding
    // such a run becomes "unknown".
    const std::string machine_id = "PRETTY_NAME=\"Custom 0123456789abcdef0123456789ABCDEF\"\n";
    // PRETTY_NAME is preferred, else NAME with VERSION_ID, and a bare "Linux" pretty name is
    // skipped for NAME. Shell syntax or the host name falls back to "Linux". '/' becomes '-' in
    // names but makes a kernel unknown. Long parts are cut to fit: 41 W plus " (Linux
    // 6.1.0-13-amd64)" is 64 characters, as is "Very L" with 49 k.
    const std::vector<Case> cases = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "6.1.0-13-amd64",
         "Debian GNU-Linux 12 (bookworm) (Linux 6.1.0-13-amd64)"},
        {"# comment\nNAME='Fedora Linux'\nVERSION_ID=39\n", "6.5.6", "Fedora Linux 39 (Linux 6.5.6)"},
        {"PRETTY_NAME=Linux\nNAME=Arch\n", "6.6", "Arch (Linux 6.6)"},
        {"PRETTY_NAME=\"$(reboot)\"\n", "6.6", "Linux (Linux 6.6)"},
        {"", "", "Linux (Linux unknown)"},
        {machine_id, "6.6", "Linux (Linux 6.6)"},
        {"PRETTY_NAME=Alpine\n", "6.6-0123456789abcdef0123456789abcdef", "Alpine (Linux unknown)"},
        {"PRETTY_NAME=Alpine\n", "6.6/x", "Alpine (Linux unknown)"},
        {"PRETTY_NAME=\"" + std::string(80, 'W') + "\"\n", "6.1.0-13-amd64",
         std::string(41, 'W') + " (Linux 6.1.0-13-amd64)"},
        {"PRETTY_NAME=\"Very Long Name\"\n", std::string(60, 'k'), "Very L (Linux " + std::string(49, 'k') + ")"},
        {"PRETTY_NAME=\"On kelvbox\"\n", "6.6", "Linux (Linux 6.6)"},
    };
    for (const auto& c : cases) {
        std::string text = linux_platform_version(c.os_release, c.kernel, ANN);
        EXPECT_EQ(text, c.expected) << c.os_release;
        EXPECT_LE(text.size(), MAX_PLATFORM_CHARS);
    }
    // Also runs on this machine's real release data and kernel, which can hold anything.
    EXPECT_LE(linux_platform_version().size(), MAX_PLATFORM_CHARS);
}

TEST(PlatformText, Display) {
    using Parts = std::pair<std::string, std::string>;
    // Splits at the last " (Linux ", so a name that itself contains the marker keeps it. Text
    // without the marker is shown whole as the version, under the name "Linux".
    EXPECT_EQ(platform_display(PLATFORM), Parts("Debian GNU-Linux 12 (bookworm)", "6.1.0-13-amd64"));
    EXPECT_EQ(platform_display("A (Linux x) (Linux 6.6)"), Parts("A (Linux x)", "6.6"));
    EXPECT_EQ(platform_display("FreeBSD 14"), Parts("Linux", "FreeBSD 14"));
    EXPECT_EQ(platform_display(""), Parts("Linux", ""));
}

// Runs a shell command with stderr merged into stdout. On a non-zero pclose status the output is
// prefixed with "exit <status>: ", so any comparison fails and shows why.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// Readers we did not write see exactly the profile: entries, CRCs, Unix host, 0600 regular files, stored,
// the DOS epoch, no extras or comments.
TEST_F(ReportSnapshotTest, ArchiveProfileAsOtherReadersSeeIt) {
    auto snapshot = build(failed_write(), "d\xc3\xa9j\xc3\xa0 vu");
    // Two builds of the same incident give identical payloads, so nothing time- or run-dependent
    // enters the archive.
    EXPECT_EQ(snapshot.payload, build(failed_write(), "d\xc3\xa9j\xc3\xa0 vu").payload);
    // Local header: signature, version 2.0, no flags, stored, 00:00:00 on 1980-01-01.
    EXPECT_EQ(snapshot.payload.substr(0, 14), std::string("PK\3\4\x14\0\0\0\0\0\0\0\x21\0", 14));
    TempDir dir;
    fs::path file = dir / "report.zip";
    std::ofstream(file, std::ios::binary) << snapshot.payload;
    // Checks each entry's header fields and sizes, then prints name:size pairs in archive order.
    std::string script = dir.write("check.py", R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
assert z.comment == b""
out = []
for i in z.infolist():
    assert (i.create_system, i.create_version, i.extract_version) == (3, 20, 20), i
    assert i.external_attr == 0x81800000 and i.internal_attr == 0, hex(i.external_attr)
    assert i.compress_type == 0 and i.flag_bits == 0 and i.extra == b"" and i.comment == b""
    assert i.date_time == (1980, 1, 1, 0, 0, 0)
    assert i.file_size == i.compress_size
    out.append("%s:%d" % (i.filename, i.file_size))
sys.stdout.write(" ".join(out))
)");
    // The same name:size list built from the snapshot, so the archive must keep the entries' order
    // and lengths.
    std::string expected;
    for (const auto& entry : snapshot.entries)
        expected += (expected.empty() ? "" : " ") + entry.name + ":" + std::to_string(entry.text.size());
    EXPECT_EQ(run("python3 " + script + " " + file.string()), expected);
    for (const auto& entry : snapshot.entries)
        EXPECT_EQ(run("unzip -p " + file.string() + " " + entry.name), entry.text);
    EXPECT_NE(run("unzip -t " + file.string()).find("No errors detected"), std::string::npos);
    std::string listing = run("zipinfo " + file.string());
    // zipinfo must show exactly three such lines, one per entry: owner read-write only, version
    // 2.0, Unix host, stored, dated at the DOS epoch.
    std::regex line(R"(-rw-------  2\.0 unx +\d+ b- stor 80-Jan-01 00:00 (report\.json|events\.jsonl|summary\.txt))");
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.begin(), listing.end(), line), std::sregex_iterator()), 3)
        << listing;
}

TEST(StoredZip, RefusesEntriesOutsideTheFormat) {
    // Refused: a name outside the format, an empty summary, a summary of 8,193 bytes and a kelvora
    // log of 65,537 bytes.
    for (const BundleEntry& entry : std::vector<BundleEntry>{{"notes.txt", "x"},
                                                             {"summary.txt", ""},
                                                             {"summary.txt", std::string(8193, 's')},
                                                             {"logs/kelvora.log", std::string(65537, 'l')}})
        EXPECT_THROW(stored_zip({entry}), ReportRejected) << entry.name << " " << entry.text.size();
    // A raw backend log of exactly 65,536 bytes is still accepted.
    EXPECT_NO_THROW(stored_zip({{"logs/cdrskin-raw.log", std::string(65536, 'l')}}));
}

// Keeps only the permission, setuid, setgid and sticky bits, so the result compares directly with
// 0600.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class SaveSnapshotTest : public ReportSnapshotTest {
protected:
    TempDir dir;
    fs::path destination = dir / "report.zip";
};

TEST_F(SaveSnapshotTest, WritesAPrivateFileOnly) {
    auto snapshot = build(failed_write());
    // A stale file at the destination must be replaced, and the folder must end up holding only
    // report.zip, with no temporary file.
    dir.write("report.zip", "older");
    save_snapshot(snapshot, destination);
    EXPECT_EQ(testing::read_all(destination), snapshot.payload);
    EXPECT_EQ(mode_of(destination), 0600u);
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"report.zip"});
}

TEST_F(SaveSnapshotTest, ReadOnlyFolderLeavesNothingBehind) {
    auto snapshot = build(failed_write());
    fs::path folder = dir.mkdir("readonly");
    dir.write("readonly/report.zip", "older");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    // Root ignores directory permissions, so the folder is handed to another owner before the
    // unprivileged run.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    // The save runs unprivileged, and the text of its system_error comes back for checking.
    std::string outcome = testing::run_unprivileged([&]() -> std::string {
        return testing::error_text<std::system_error>([&] { save_snapshot(snapshot, folder / "report.zip"); });
    });
    EXPECT_NE(outcome.find("Permission denied"), std::string::npos) << outcome;
    EXPECT_EQ(testing::names_in(folder), std::vector<std::string>{"report.zip"});
    EXPECT_EQ(testing::read_all(folder / "report.zip"), "older");
}

// A full disk, as the write, the flush or the rename may each report it.
TEST_F(SaveSnapshotTest, FullDiskLeavesTheDestinationAndNoTemporaryFile) {
    // The step number picks the one call that fails with ENOSPC: 0 the data write, 1 fsync, 2
    // renameat. Every other call goes to the real DurableCalls.
    struct FullDisk : DurableCalls {
        int failing;
        explicit FullDisk(int step) : failing(step) {}
        void write_all(int fd, std::string_view data, const fs::path& shown) const override {
            if (failing == 0) throw std::system_error(ENOSPC, std::generic_category(), shown.string());
            DurableCalls::write_all(fd, data, shown);
        }
        int fsync(int fd) const override {
            if (failing != 1) return DurableCalls::fsync(fd);
            errno = ENOSPC;
            return -1;
        }
        int renameat(int a, const char* b, int c, const char* d) const override {
            if (failing != 2) return DurableCalls::renameat(a, b, c, d);
            errno = ENOSPC;
            return -1;
        }
    };
    auto snapshot = build(failed_write());
    dir.write("report.zip", "older");
    // All three steps reuse one destination, so each failure must leave the old content in place.
    for (int step = 0; step < 3; ++step) {
        EXPECT_THROW(save_snapshot(snapshot, destination, FullDisk(step)), std::system_error) << step;
        EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"report.zip"}) << step;
        EXPECT_EQ(testing::read_all(destination), "older") << step;
    }
}

}  // namespace
}  // namespace kelvora
