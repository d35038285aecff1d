// One single-session burn from a scanned project to a verified disc: checks, manifest, image, image check,
// write gate, pending-verification record, write, readback and verification, every step logged. The window
// and the command line drive the same engine on a thread of their own.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/project.h"
#include "engine/engine_core.h"
#include "filesystem/builder.h"

namespace kelvora {

class BurnEngine : public EngineCore {
public:
    /// The builder and the backend must outlive the engine; so must the attempt log while it is set.
    BurnEngine(FilesystemBuilder& builder, BurnBackend& backend, AttemptLog* attempt_log = nullptr,
               EngineServices services = {});

    /// Problem texts, empty when a write may be prepared.
    std::vector<std::string> preflight(const Project& project, const MediaInfo& medium, const std::string& label,
                                       int speed) const;

    /// The whole pipeline, once per engine. Never throws: every end, a mode text that names no mode among
    /// them, is in the result. A stop asked through `cancel` reaches hashing, mastering, the image check, the
    /// writer, readback recovery and the verification. `sink` must outlive the run.
    EngineResult run(const Project& project, const BurnRequest& request, const ProgressSink& sink = {},
                     CancelToken cancel = {});

private:
    struct Run;

    void execute(Run& run);
    void master(Run& run);
    void master_beside_hashing(Run& run, const std::filesystem::path& image_path, const SourceReadControl& control,
                               std::stop_source& halt);
    void compare_with_project(Run& run);
    void master_with_proof(Run& run, const std::filesystem::path& image_path, const SourceReadControl& control);
    ImageInfo build_image(const Run& run, const std::filesystem::path& image_path, const SourceReadControl& control,
                          const std::vector<ExtraFile>& extras = {});
    void check_image(Run& run);
    void write_and_verify(Run& run);
    void verify_after_write(Run& run);

    FilesystemBuilder& builder_;
};

}  // namespace kelvora
