// A burn as both faces start and end it: which writer runs (a simulation or the real one behind the write
// gate), the medium a simulation pretends to hold, and what the end of a run says and leaves behind.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"
#include "core/project.h"
#include "diagnostics/attempt_log.h"
#include "engine/burn_engine.h"
#include "optical/burn_backend.h"

namespace kelvora {

inline constexpr int SIMULATED_SPEED = 2;
inline constexpr std::int64_t SIMULATED_CAPACITY = 25'000'000'000;

enum class WriterKind {
    /// Nothing reaches a disc: the image is copied at a simulated speed.
    DRY_RUN,
    /// cdrskin writes the disc, each write behind the write gate.
    CDRSKIN,
    /// A simulated drive ("sim:…") takes the whole real path, behind the same gate, into its disc file.
    SIMULATED_DRIVE,
};

/// Which writer a burn of `device` uses. Every choice of a writer is made here, so a device that brings its
/// own writer is one more branch of this function.
WriterKind writer_kind(bool dry_run, const std::string& device);

/// The gate every real write passes: the services' own when they have one, else the signed update policy's.
WriteGate write_gate_of(const EngineServices& services);

/// A writer and the services its engine runs with. A real writer and its engine share the one gate.
struct WriterSetup {
    WriterKind kind = WriterKind::DRY_RUN;
    std::unique_ptr<BurnBackend> backend;
    EngineServices services;
};

/// The writer for a burn of `device`; `simulated_speed` is the dry run's speed in bytes per second.
WriterSetup prepare_writer(bool dry_run, const std::string& device, double simulated_speed, EngineServices services);

/// The blank BD-R a dry run writes to, large enough for the project.
MediaInfo simulated_medium(const Project& project, const std::string& device);

/// The end of a run as a user reads it, for any face to word.
struct BurnSummary {
    enum class Write {
        /// The run ended before the writer or without its outcome.
        NONE,
        OK,
        CANCELLED,
        /// A cancel came before anything was written.
        CANCELLED_BEFORE_WRITING,
    };
    Write write = Write::NONE;
    /// The verification report's summary line, when a report was made.
    std::optional<std::string> verification;
    /// The first issues of the report, at most `LISTED_ISSUES`; `unlisted_issues` more are in the attempt log.
    std::vector<VerifyIssue> listed_issues;
    std::size_t unlisted_issues = 0;
    /// The failure's code and message, when the run gave a message.
    std::optional<std::pair<ErrorCode, std::string>> error;
    bool success = false;

    static constexpr std::size_t LISTED_ISSUES = 10;
};

BurnSummary summarize_burn(const EngineResult& result);

/// After a run: a verified success leaves no staging image behind, nor does a run cancelled before writing;
/// any other failure keeps it for inspection.
void finish_attempt(const EngineResult& result, AttemptLog& attempt_log);

/// A run given up on before anything was written (the user insisted): logged, the staging image removed, and
/// the result the face reports.
EngineResult abandon_attempt(AttemptLog& attempt_log);

}  // namespace kelvora
