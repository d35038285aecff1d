#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "diagnostics/incident.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

std::string in_tree(const std::string& module) { return (program_source_tree() / module).string(); }

template <typename E>
std::exception_ptr raised(E error) {
    return std::make_exception_ptr(std::move(error));
}

struct ProgramError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TracedProgramError : std::runtime_error, TracedException {
    TracedProgramError(Trace t) : std::runtime_error("secret /home/user/file"), frames(std::move(t)) {}
    const Trace& trace() const override { return frames; }
    Trace frames;
};

TEST(ExceptionEvidence, CategoryIsTheExactBuiltInTypeOnly) {
    EXPECT_EQ(exception_evidence(raised(std::invalid_argument("x"))).category, "std::invalid_argument");
    EXPECT_EQ(exception_evidence(raised(std::runtime_error("x"))).category, "std::runtime_error");
    EXPECT_EQ(exception_evidence(raised(std::bad_alloc())).category, "std::bad_alloc");
    EXPECT_EQ(exception_evidence(raised(ProgramError("x"))).category, "OtherException");
    EXPECT_EQ(exception_evidence(raised(BurnError(ErrorCode::UNKNOWN, "x"))).category, "OtherException");
    EXPECT_EQ(exception_evidence(raised(42)).category, "OtherException");
    EXPECT_EQ(exception_evidence(nullptr).category, "OtherException");
}

TEST(ExceptionEvidence, KeepsOnlyProgramFramesInnermostEight) {
    Trace trace;
    trace.push_back({"/usr/include/c++/12/bits/std_function.h", 590});
    for (int i = 1; i <= 12; ++i) trace.push_back({in_tree("engine/burn_engine.cpp"), i * 10});
    trace.push_back({"/usr/lib/x86_64-linux-gnu/libcurl.so.4", 1});
    const auto evidence = exception_evidence(raised(ProgramError("x")), trace);
    ASSERT_EQ(evidence.frames.size(), 8u);
    EXPECT_EQ(evidence.frames.front(), (StackFrame{"kelvora.engine.burn_engine", 50}));
    EXPECT_EQ(evidence.frames.back(), (StackFrame{"kelvora.engine.burn_engine", 120}));
    EXPECT_EQ(evidence.component, "kelvora.engine.burn_engine");
}

TEST(ExceptionEvidence, FramesOutsideTheTreeOrWithOddNamesAreSkipped) {
    const Trace trace = {
        {in_tree("gui/main_window.cpp"), 0},
        {in_tree("core/models.h"), 5000000},
        {in_tree("engine/burn-engine.cpp"), 3},
        {in_tree("engine/2fast.cpp"), 3},
        {in_tree("engine/notes.txt"), 3},
        {in_tree("../tests/net/tls_server.cpp"), 3},
        {in_tree("engine/../verify/./verifier.cpp"), 7},
        {"", 9},
        {"/", 9},
    };
    const auto evidence = exception_evidence(raised(std::logic_error("x")), trace);
    const std::vector<StackFrame> expected = {
        {"kelvora.gui.main_window", 1}, {"kelvora.core.models", 1000000}, {"kelvora.verify.verifier", 7}};
    EXPECT_EQ(evidence.frames, expected);
    EXPECT_EQ(evidence.component, "kelvora.verify.verifier");

    const auto library_only = exception_evidence(raised(std::logic_error("x")), Trace{{"/usr/include/x.h", 1}});
    EXPECT_TRUE(library_only.frames.empty());
    EXPECT_EQ(library_only.component, "kelvora");
}

TEST(ExceptionEvidence, UsesTheExceptionsOwnTraceWhenNoneIsGiven) {
    auto error = raised(TracedProgramError({{in_tree("verify/manifest.cpp"), 42}}));
    const auto evidence = exception_evidence(error);
    EXPECT_EQ(evidence.frames, (std::vector<StackFrame>{{"kelvora.verify.manifest", 42}}));
    EXPECT_EQ(exception_evidence(error, Trace{}).frames.size(), 0u);

    const Incident incident = Incident::unexpected(error, "startup");
    EXPECT_EQ(incident.operation, "startup");
    EXPECT_EQ(incident.error_code, "UNEXPECTED_EXCEPTION");
    ASSERT_EQ(incident.events.size(), 1u);
    EXPECT_EQ(incident.events[0].phase, "startup");
    EXPECT_EQ(incident.events[0].severity, "error");
    EXPECT_EQ(incident.exception, evidence);
    EXPECT_EQ(Incident::unexpected(error, "write").events[0].phase, "application");
}

TEST(Incident, FactoriesAndIdentifiers) {
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.insert(Incident::new_id());
    EXPECT_EQ(ids.size(), 50u);
    for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, uuid4)) << id;

    const Incident manual = Incident::manual();
    EXPECT_EQ(manual.operation, "manual");
    EXPECT_TRUE(std::regex_match(manual.started_at, stamp)) << manual.started_at;
    EXPECT_EQ(manual.finished_at, manual.started_at);
    ASSERT_EQ(manual.events.size(), 1u);
    EXPECT_EQ(manual.events[0], (Event{manual.started_at, "info", "application", "MANUAL_REPORT_OPENED", 0, {}}));
    EXPECT_EQ(manual.error_code, "NONE");
    EXPECT_FALSE(manual.exception);

    const Incident unclean = Incident::unclean();
    EXPECT_EQ(unclean.operation, "startup");
    EXPECT_EQ(unclean.write_result, "unknown");
    EXPECT_EQ(unclean.verification_result, "unknown");
    EXPECT_EQ(unclean.error_code, "UNCLEAN_SHUTDOWN");
    EXPECT_EQ(unclean.events.at(0).code, "UNCLEAN_SHUTDOWN");
    EXPECT_EQ(unclean.events.at(0).severity, "warning");

    EXPECT_EQ(format_timestamp(std::chrono::sys_days(std::chrono::year(2026) / 2 / 28) + 23h + 59min + 59s + 999ms),
              "2026-02-28T23:59:59Z");
}

TEST(IncidentRecorder, MediumAndDriveFacts) {
    struct Case {
        const char* reported;
        const char* type;
    };
    for (const auto& c :
         {Case{"BD-RE DL", "BD-RE"}, Case{"bdxl-re", "BDXL-RE"}, Case{"BDXL-R TL", "BDXL-R"}, Case{"DVD+R DL", "DVD+R"},
          Case{"DVD+RW", "DVD+RW"}, Case{"DVD-RAM", "DVD-R"}, Case{"CD-RW", "CD-RW"}, Case{"cd-r", "CD-R"},
          Case{"HD DVD", "unknown"}, Case{"", "unknown"}}) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(incident_medium_type(c.reported), c.type);
    }
    MediaInfo media;
    media.media_type = "DVD+RW";
    media.sessions = 123456;
    DriveInfo drive;
    drive.vendor = "VENDOR";
    drive.model = "Model X";
    drive.firmware = "1.02";
    drive.serial = "SECRET-SERIAL";
    drive.device = "/dev/sr0";
    const Incident incident = IncidentRecorder("write", drive, media).incident();
    EXPECT_EQ(incident.operation, "write");
    EXPECT_EQ(incident.medium_type, "DVD+RW");
    EXPECT_EQ(incident.session_count, 10000);
    EXPECT_EQ(incident.manufacturer, "VENDOR");
    EXPECT_EQ(incident.model, "Model X");
    EXPECT_EQ(incident.firmware, "1.02");
    EXPECT_TRUE(incident.events.empty());
    const Incident bare = IncidentRecorder("verify").incident();
    EXPECT_EQ(bare.medium_type, "unknown");
    EXPECT_EQ(bare.session_count, 0);
    EXPECT_EQ(bare.manufacturer, "");
}

const std::chrono::system_clock::time_point START_WALL =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 4h + 500ms;

TEST(IncidentRecorder, EventTimesComeFromTheMonotonicClock) {
    ManualClock clock(3600000.0, START_WALL);
    IncidentRecorder recorder("write", std::nullopt, std::nullopt, clock);
    EXPECT_EQ(recorder.incident().started_at, "2026-12-15T04:00:00Z");
    clock.advance(1.999);
    clock.set_wall(START_WALL - 24h);  // the wall clock jumping back does not move events
    recorder.event("WRITE_STARTED", "write", "info", {{"bytes_processed", std::int64_t{1} << 60}});
    const Event first = recorder.incident().events.at(0);
    EXPECT_EQ(first.elapsed_ms, 1999);
    EXPECT_EQ(first.timestamp, "2026-12-15T04:00:01Z");
    EXPECT_EQ(recorder.incident().finished_at, first.timestamp);
    EXPECT_EQ(std::get<std::int64_t>(first.attributes.at(0).second), MAX_WRITTEN_BYTES);
    EXPECT_EQ(first.as_dict().dump(),
              R"({"timestamp":"2026-12-15T04:00:01Z","severity":"info","phase":"write","code":"WRITE_STARTED",)"
              R"("elapsed_ms":1999,"attributes":{"bytes_processed":9007199254740991}})");

    clock.advance(10000 * 3600.0);
    recorder.event("TRAY_RECOVERY_STARTED", "tray_recovery", "info", {{"attempt", std::int64_t{0}}});
    EXPECT_EQ(recorder.incident().events.back().elapsed_ms, MAX_ELAPSED_MS);
    EXPECT_EQ(std::get<std::int64_t>(recorder.incident().events.back().attributes.at(0).second), 1);
}

TEST(IncidentRecorder, KeepsTheFirstEventAndTheLatest127) {
    ManualClock clock(3600000.0, START_WALL);
    IncidentRecorder recorder("verify", std::nullopt, std::nullopt, clock);
    recorder.event("VERIFICATION_STARTED", "verification");
    const Incident early = recorder.incident();
    for (int i = 1; i <= 128; ++i) {
        clock.advance(0.001);
        recorder.event("READBACK_WAITING", "readback_wait", i % 2 ? "info" : "warning");
    }
    const Incident full = recorder.incident();
    ASSERT_EQ(full.events.size(), 128u);
    EXPECT_EQ(full.events[0].code, "VERIFICATION_STARTED");
    EXPECT_EQ(full.events[1].elapsed_ms, 2);  // the second-oldest (elapsed 1) was dropped
    EXPECT_EQ(full.events.back().elapsed_ms, 128);
    EXPECT_EQ(early.events.size(), 1u);  // copies are values
}

TEST(IncidentRecorder, VocabularyIsClosed) {
    IncidentRecorder recorder("write");
    EXPECT_THROW(recorder.event("SOMETHING_ELSE", "write"), std::invalid_argument);
    EXPECT_THROW(recorder.event("WRITE_FAILED", "write", "info"), std::invalid_argument);
    EXPECT_THROW(recorder.event("WRITE_COMPLETED", "verification"), std::invalid_argument);
    EXPECT_THROW(recorder.event("WRITE_STARTED", "write", "info", {{"path", std::string("/home/x")}}),
                 std::invalid_argument);
    EXPECT_THROW(recorder.event("WRITE_COMPLETED", "write", "info", {{"attempt", std::int64_t{1}}}),
                 std::invalid_argument);
    EXPECT_THROW(IncidentRecorder("burn"), std::invalid_argument);
    EXPECT_TRUE(recorder.incident().events.empty());

    recorder.update({.write_result = "failed",
                     .error_code = incident_error_code(ErrorCode::READBACK_FAILED),
                     .recovery_attempts = 5000});
    recorder.update(
        {.verification_result = "pending", .exception = exception_evidence(raised(std::out_of_range("x")), Trace{})});
    const Incident incident = recorder.incident();
    EXPECT_EQ(incident.write_result, "failed");
    EXPECT_EQ(incident.verification_result, "pending");
    EXPECT_EQ(incident.error_code, "READBACK_FAILED");
    EXPECT_EQ(incident.recovery_attempts, 1000);
    ASSERT_TRUE(incident.exception);
    EXPECT_EQ(incident.exception->category, "std::out_of_range");
    EXPECT_THROW(recorder.update({.write_result = "pending"}), std::invalid_argument);
    EXPECT_THROW(recorder.update({.error_code = "readback_failed"}), std::invalid_argument);
    EXPECT_THROW(recorder.update({.error_code = "OK"}), std::invalid_argument);
    EXPECT_EQ(incident_error_code(ErrorCode::OK), "NONE");
}

}  // namespace
}  // namespace kelvora
