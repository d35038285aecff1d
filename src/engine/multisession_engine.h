// One explicit session on a multisession disc: the first session of a blank disc, or a follow-up appended at
// the disc's next writable address while the sessions already on it stay. The append location is detected
// afresh and confirmed again after mastering, and anything that changed about the disc, the coordinates or
// the sources in between refuses the write. Every session is verified in full by reading the mounted newest
// session back; until that passes the write stays pending.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/burn_engine.h"
#include "filesystem/xorriso_iso_builder.h"

namespace kelvora {

inline constexpr const char* MULTISESSION_LOGGER = "multisession-engine";

struct MultisessionRequest : BurnRequest {
    bool verify_after_write = true;
    bool create_manifest = true;
    /// The disc stays appendable after this session.
    bool keep_open = true;
};

class MultisessionEngine : public EngineCore {
public:
    /// The builder and the backend must outlive the engine; so must the attempt log while it is set.
    MultisessionEngine(XorrisoIsoBuilder& builder, BurnBackend& backend, AttemptLog* attempt_log = nullptr,
                       EngineServices services = {});

    /// Problem texts in a fixed order, empty when a session may be written.
    std::vector<std::string> preflight(const Project& project, const MediaInfo& medium, const std::string& label,
                                       int speed) const;

    /// The whole pipeline, once per engine. Never throws. A stop asked through `cancel` reaches hashing,
    /// mastering, the writer, readback recovery and the verification. `sink` must outlive the run.
    EngineResult run(const Project& project, const MultisessionRequest& request, const ProgressSink& sink = {},
                     CancelToken cancel = {});

private:
    struct Run;

    void execute(Run& run);
    /// The preflight with the fit already made, so that a run lists the disc once.
    std::vector<std::string> preflight(const Project& project, const MediaInfo& medium, const std::string& label,
                                       int speed, const FitReport& fit) const;
    void master(Run& run, const SourceReadControl& control);
    void confirm_before_write(Run& run);
    void write_and_verify(Run& run);
    void read_back(Run& run);
    void refresh_disc(Run& run);
    /// Stops the run when a source changed since the scan; true when it did.
    bool sources_changed(const Run& run);

    XorrisoIsoBuilder& builder_;
};

}  // namespace kelvora
