// The writer a burn gets, the gate it shares with its engine, and the end of a run as the faces read it.
#include "workflows/burn_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_support.h"
#include "optical/cdrskin_backend.h"
#include "optical/dry_run_backend.h"
#include "optical/simulated_drive.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

TEST(WriterSetup, ADryRunSimulatesAndARealWriteSharesOneGateWithItsEngine) {
    // The 1e9 argument is passed as it stands. A dry run gets a simulating backend and no write
    // gate, since nothing is written.
    auto dry = prepare_writer(true, "/dev/sr0", 1e9, {});
    EXPECT_EQ(dry.kind, WriterKind::DRY_RUN);
    ASSERT_NE(dynamic_cast<DryRunBackend*>(dry.backend.get()), nullptr);
    EXPECT_FALSE(dry.services.write_gate);

    int gate_calls = 0;
    EngineServices services;
    // The caller's gate counts calls, so the test can see that the real writer uses it and does
    // not replace it.
    services.write_gate = [&] { ++gate_calls; };
    auto real = prepare_writer(false, "/dev/sr0", 0.0, services);
    EXPECT_EQ(real.kind, WriterKind::CDRSKIN);
    ASSERT_NE(dynamic_cast<CdrskinBackend*>(real.backend.get()), nullptr);
    ASSERT_TRUE(real.services.write_gate);
    // Calling the prepared gate reaches the caller's gate exactly once.
    real.services.write_gate();
    EXPECT_EQ(gate_calls, 1);

    // Without a gate of the caller's, the real writer and its engine both get the update policy's.
    auto defaulted = prepare_writer(false, "/dev/sr0", 0.0, {});
    EXPECT_TRUE(defaulted.services.write_gate);
    // An empty service set still yields a gate, the default one.
    EXPECT_TRUE(write_gate_of({}));
}

TEST(WriterSetup, ASimulatedDriveGetsItsOwnWriterBehindTheSameGate) {
    testing::TempDir drives;
    // Each subdirectory of the folder named by the variable is a simulated drive, so "sim:d"
    // refers to "d".
    std::filesystem::create_directories(drives / "d");
    ::setenv(SIMULATED_DRIVES_VARIABLE, drives.path().c_str(), 1);
    int gate_calls = 0;
    EngineServices services;
    services.write_gate = [&] { ++gate_calls; };
    // A simulated drive gets its own backend but keeps the caller's gate.
    auto simulated = prepare_writer(false, "sim:d", 0.0, services);
    EXPECT_EQ(simulated.kind, WriterKind::SIMULATED_DRIVE);
    EXPECT_NE(dynamic_cast<SimulatedDriveBackend*>(simulated.backend.get()), nullptr);
    simulated.services.write_gate();
    EXPECT_EQ(gate_calls, 1);
    ASSERT_TRUE(simulated.services.tool_version);
    // The version callback exists but returns no value for a simulated write.
    EXPECT_EQ(simulated.services.tool_version(), std::nullopt) << "no cdrskin version for a simulated write";
    // A dry run wins over a simulated drive.
    EXPECT_EQ(writer_kind(true, "sim:d"), WriterKind::DRY_RUN);
    // Without the variable no simulated drive exists, and nothing chooses its writer.
    ::unsetenv(SIMULATED_DRIVES_VARIABLE);
    // Once the variable is unset, "sim:d" is not treated as simulated and falls back to the
    // cdrskin writer.
    EXPECT_EQ(writer_kind(false, "sim:d"), WriterKind::CDRSKIN);
}

TEST(WriterSetup, AnEngineWithoutAGateRefusesRealWrites) {
    DryRunBackend backend;
    EngineServices services;
    // The defaults fill in a gate that refuses a real write by throwing `BurnError` with
    // `UNKNOWN`.
    fill_default_services(services, backend);
    ASSERT_TRUE(services.write_gate);
    try {
        services.write_gate();
        ADD_FAILURE() << "the gate let a write through";
    } catch (const BurnError& refused) {
        EXPECT_EQ(refused.code(), ErrorCode::UNKNOWN);
    }
}

TEST(WriterSetup, TheSimulatedMediumHoldsAnyProject) {
    testing::TempDir temp;
    temp.write("src/a.txt", "alpha");
    Project project;
    project.add_paths({temp / "src"});
    // The device name is kept, and the medium is always blank with the fixed simulated capacity
    // and speed.
    const MediaInfo medium = simulated_medium(project, "/dev/sr1");
    EXPECT_EQ(medium.device, "/dev/sr1");
    EXPECT_EQ(medium.capacity_bytes, SIMULATED_CAPACITY);
    EXPECT_EQ(medium.blank, true);
    EXPECT_EQ(medium.supported_write_speeds, std::vector<std::int64_t>{SIMULATED_SPEED});
    // The simulated capacity must fit this small project.
    EXPECT_TRUE(compute_fit(project, medium).fits);
}

TEST(BurnSummary, WhatEachEndingSays) {
    BurnOutcome wrote;
    wrote.success = true;
    BurnOutcome cancelled;
    cancelled.cancelled = true;
    struct Case {
        const char* name;
        std::optional<BurnOutcome> outcome;
        ErrorCode code;
        std::string message;
        BurnSummary::Write write;
    };
    const Case cases[] = {
        {"written", wrote, ErrorCode::OK, "", BurnSummary::Write::OK},
        {"cancelled while writing", cancelled, ErrorCode::CANCELLED, "Cancelled.", BurnSummary::Write::CANCELLED},
        {"cancelled before", std::nullopt, ErrorCode::CANCELLED, "Cancelled before writing.",
         BurnSummary::Write::CANCELLED_BEFORE_WRITING},
        {"refused before", std::nullopt, ErrorCode::MEDIA_NOT_BLANK, "Not blank.", BurnSummary::Write::NONE},
    };
    for (const auto& c : cases) {
        EngineResult result;
        result.outcome = c.outcome;
        result.error_code = c.code;
        result.error_message = c.message;
        const BurnSummary summary = summarize_burn(result);
        EXPECT_EQ(summary.write, c.write) << c.name;
        EXPECT_EQ(summary.success, result.success()) << c.name;
        // An error pair is expected only when the result carries a message; code `OK` with an
        // empty message gives none.
        const auto error = c.message.empty() ? std::nullopt : std::optional(std::pair{c.code, c.message});
        EXPECT_EQ(summary.error, error) << c.name;
    }
}

TEST(BurnSummary, ListsTheFirstIssuesAndCountsTheRest) {
    // The counts include zero and values on both sides of a round number, and each must split into
    // listed and unlisted issues that add up to the total.
    for (std::size_t count : {0u, 3u, 10u, 11u, 25u}) {
        EngineResult result;
        result.verification.emplace();
        for (std::size_t i = 0; i < count; ++i)
            result.verification->issues.push_back(VerifyIssue{"missing", "f" + std::to_string(i), ""});
        const BurnSummary summary = summarize_burn(result);
        ASSERT_TRUE(summary.verification);
        EXPECT_EQ(*summary.verification, result.verification->summary());
        // At most `LISTED_ISSUES` issues are listed; the listed and unlisted counts always add up
        // to the total.
        EXPECT_EQ(summary.listed_issues.size(), std::min<std::size_t>(count, BurnSummary::LISTED_ISSUES)) << count;
        EXPECT_EQ(summary.listed_issues.size() + summary.unlisted_issues, count);
        if (count > 0) {
            // Listing keeps the report's order, so the first issue is listed first.
            EXPECT_EQ(summary.listed_issues.front().path, "f0");
        }
    }
    // A result with no verification has no verification summary.
    EXPECT_FALSE(summarize_burn(EngineResult{}).verification);
}

}  // namespace
}  // namespace kelvora
