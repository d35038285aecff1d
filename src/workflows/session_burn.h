// One burn as both faces run it: the single-session engine, or one session of a multisession disc (the
// first session of a blank disc left open, or a session appended at the disc's confirmed next writable
// address), which may close the disc.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/burn_engine.h"
#include "engine/multisession_engine.h"
#include "filesystem/xorriso_iso_builder.h"

namespace kelvora {

struct SessionChoice {
    bool multisession = false;
    /// Multisession only: no session can follow this one.
    bool close = false;
};

/// The engine a choice names, run once. The backend and the attempt log must outlive it.
class BurnRun {
public:
    /// `builder` masters a single-session burn; a multisession session is always mastered by xorrisofs.
    BurnRun(const SessionChoice& choice, std::unique_ptr<FilesystemBuilder> builder, BurnBackend& backend,
            AttemptLog* attempt_log, EngineServices services);

    /// As the engine's: true when the writer has not started and now never will. Any thread.
    bool abandon_before_writing();
    /// The problems that stop the run before it starts; empty when it may start.
    std::vector<std::string> preflight(const Project& project, const MediaInfo& medium, const std::string& label,
                                       int speed) const;
    /// A multisession session is always verified in full against the newest session read back; the engine
    /// refuses any other verification.
    EngineResult run(const Project& project, const BurnRequest& request, const ProgressSink& sink, CancelToken cancel);

private:
    SessionChoice choice_;
    std::unique_ptr<FilesystemBuilder> builder_;
    XorrisoIsoBuilder session_builder_;
    std::optional<BurnEngine> single_;
    std::optional<MultisessionEngine> multisession_;
};

}  // namespace kelvora
