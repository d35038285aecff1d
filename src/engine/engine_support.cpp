/*
 * Helpers that both engines call: the default services, logging, the user texts for problems and
 * temp-space shortage, the mapping of build errors to BurnErrors, readback recovery options tied
 * to a pending record, and a gate that thins progress log lines. fill_default_services only fills
 * services left empty, so replacements given by tests stay in place. Most defaults reach the
 * writing tool's path through the backend, which they hold by reference. Logging goes to the
 * attempt log when there is one and to the named program logger otherwise.
 */
#include "engine/engine_support.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/clock.h"
#include "core/scanner.h"
#include "core/text.h"
#include "diagnostics/incident.h"
#include "diagnostics/staging_images.h"
#include "optical/cdrskin_backend.h"
#include "optical/drives.h"
#include "updates/policy_store.h"
#include "verify/verifier.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// f_bavail counts the blocks available to unprivileged users, and f_frsize is the size of each
// block, so 1000 blocks of 4096 bytes give 4096000. A failing statvfs throws a system_error that
// carries errno and the folder.
std::int64_t statvfs_free_space(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot read free space of " + folder.string());
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::optional<std::string> configured_cdrskin(BurnBackend& backend) {
    // Only a CdrskinBackend has a configured tool path; any other backend gives none.
    if (auto* cdrskin = dynamic_cast<CdrskinBackend*>(&backend)) return cdrskin->cdrskin_path();
    return std::nullopt;
}

}  // namespace

std::string first_problems(const std::vector<std::string>& problems) {
    // The std::min keeps the copy inside the vector when there are fewer problems than the limit.
    // With a limit of 3, the problems a, b, c, d give "a; b; c".
    std::vector<std::string> listed(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                             problems.size(), MAX_LISTED_PROBLEMS)));
    return join(listed, "; ");
}

std::string changed_sources_text(const std::vector<std::pair<ProjectItem, std::string>>& changed,
                                 std::string_view format) {
    std::vector<std::string> listed;
    // `format` is filled at run time with the item's relpath and its paired text, so "{} ({})"
    // gives "docs/a.txt (size changed)". The list is capped at the same limit as first_problems.
    for (std::size_t i = 0; i < changed.size() && i < MAX_LISTED_PROBLEMS; ++i)
        listed.push_back(fmt::format(fmt::runtime(format), changed[i].first.relpath, changed[i].second));
    return join(listed, "; ");
}

void add_speed_and_source_problems(std::vector<std::string>& problems, const Project& project, const MediaInfo& medium,
                                   int speed) {
    const auto& speeds = medium.supported_write_speeds;
    // An empty speed list gets its own message, saying no speed is guessed. Otherwise the
    // requested speed must be one of the listed values; 0 passes only when 0 is listed.
    if (speeds.empty()) {
        problems.push_back(
            fmt::format("{} Kelvora will not guess a write speed.", user_message(ErrorCode::SPEED_UNSUPPORTED)));
    } else if (std::find(speeds.begin(), speeds.end(), speed) == speeds.end()) {
        problems.emplace_back(user_message(ErrorCode::SPEED_UNSUPPORTED));
    }
    // Sources are checked whatever the speed result was, so one call can add two problems.
    auto changed = check_sources_unchanged(project.items);
    if (!changed.empty()) {
        problems.push_back(fmt::format("{} Files: {}", user_message(ErrorCode::SOURCE_CHANGED),
                                       changed_sources_text(changed, "{} ({})")));
    }
}

void engine_log(AttemptLog* attempt_log, std::string_view logger, LogLevel level, std::string_view message,
                std::initializer_list<LogField> fields) {
    // With an attempt log, each level goes to the matching method and returns. Without one, or for
    // a level the switch does not name, the fields are appended as name=value pairs after " | ".
    if (attempt_log) {
        switch (level) {
            case LogLevel::INFO:
                attempt_log->info(message, fields);
                return;
            case LogLevel::WARNING:
                attempt_log->warning(message, fields);
                return;
            case LogLevel::ERROR:
                attempt_log->error(message, fields);
                return;
        }
    }
    std::string text(message);
    if (fields.size() > 0) {
        std::vector<std::string> parts;
        for (const auto& field : fields) parts.push_back(field.name + "=" + log_repr(field.value));
        text += " | " + join(parts, " ");
    }
    program_logger(std::string(logger)).log(level, text);
}

// The lambdas capture `backend` by reference, so the backend must outlive the services.
void fill_default_services(EngineServices& services, BurnBackend& backend) {
    // The gate is chosen where the writer is: an engine left without one refuses every real write.
    if (!services.write_gate)
        services.write_gate = [] {
            throw BurnError(ErrorCode::UNKNOWN, "No write gate was set; nothing was written.");
        };
    if (!services.free_space) services.free_space = statvfs_free_space;
    if (!services.tool_version) {
        services.tool_version = [&backend]() -> std::optional<std::string> {
            try {
                // detect_version gets the configured tool path, or none for a backend other than
                // cdrskin.
                if (auto version = detect_version(configured_cdrskin(backend))) return version->version;
            } catch (...) {
                // The header says "not available" rather than stop a burn over a version banner.
            }
            return std::nullopt;
        };
    }
    if (!services.inspect) {
        services.inspect = [&backend](const std::string& device) {
            InspectOptions options;
            options.cdrskin_path = configured_cdrskin(backend);
            options.timeout_s = PRE_WRITE_INSPECTION_TIMEOUT_S;
            return inspect_media(device, options);
        };
    }
    if (!services.detect_multisession) {
        services.detect_multisession = [&backend](const std::string& device) {
            return detect_multisession_state(device, configured_cdrskin(backend), MULTISESSION_DETECTION_TIMEOUT_S);
        };
    }
    if (!services.mounted) {
        services.mounted = [](const std::string& device) { return mounted_path_for_device(device); };
    }
    if (!services.drive_status) {
        services.drive_status = [](const std::string& device) { return optical_drive_status(device); };
    }
    if (!services.recover) services.recover = recover_readback_target;
}

std::optional<std::string> temp_space_shortage(const EngineServices& services, const fs::path& staging,
                                               std::int64_t required, AttemptLog* attempt_log,
                                               std::string_view logger) {
    const std::int64_t free = services.free_space(staging);
    // Equal free and required space counts as enough.
    if (free >= required) return std::nullopt;
    engine_log(attempt_log, logger, LogLevel::ERROR, "insufficient temporary space",
               {{"required_bytes", required}, {"free_bytes", free}});
    std::string text = fmt::format("{} Need about {} bytes, only {} bytes free in {}.",
                                   user_message(ErrorCode::INSUFFICIENT_TEMP_SPACE), required, free, staging.string());
    // Only an attempt folder has earlier attempts beside it, and only then does KELVORA_HOME move it.
    std::error_code staging_error, logs_error;
    const fs::path logs = state_dir() / "logs";
    const fs::path here = fs::weakly_canonical(staging, staging_error);
    const fs::path logs_here = fs::weakly_canonical(logs, logs_error);
    // The extra advice applies only when the staging folder sits directly in the state folder's
    // logs, compared after weakly_canonical. If resolving either path fails, the plain text is
    // returned.
    if (staging_error || logs_error || here.parent_path() != logs_here) return text;
    text += " It is in Kelvora's state folder, which KELVORA_HOME moves.";
    std::vector<KeptStagingImage> kept;
    for (auto& image : kept_staging_images(logs))
        if (image.attempt_dir.filename() != here.filename()) kept.push_back(std::move(image));
    if (kept.empty()) return text;
    std::int64_t total = 0;
    std::vector<std::string> listed;
    for (const auto& image : kept) {
        total += image.bytes;
        if (listed.size() < MAX_LISTED_PROBLEMS)
            listed.push_back(fmt::format("{}: {}", image.image().string(), format_bytes(image.bytes)));
    }
    // With 7 kept images and a limit of 5, five are listed, followed by "and 2 more". The total in
    // bytes still covers all 7.
    if (kept.size() > listed.size()) listed.push_back(fmt::format("and {} more", kept.size() - listed.size()));
    return text + fmt::format(
                      " Earlier attempts keep {} staging image{}, {} in all: {}. `kelvora prune` lists them; "
                      "`kelvora prune --yes` removes those of attempts that are over.",
                      kept.size(), kept.size() == 1 ? "" : "s", format_bytes(total), join(listed, "; "));
}

std::string source_changed_text(std::string_view what) { return fmt::format("{}. Nothing was written to disc.", what); }

BurnError build_failure(const FilesystemBuildError& error) {
    // A cancelled build drops the builder's text for the shared before-writing message. A changed
    // source keeps its text and adds that nothing was written. Any other code passes through with
    // its code and full text.
    if (error.code() == ErrorCode::CANCELLED) return BurnError(ErrorCode::CANCELLED, CANCELLED_BEFORE_WRITING);
    if (error.code() == ErrorCode::SOURCE_CHANGED)
        return BurnError(ErrorCode::SOURCE_CHANGED, source_changed_text(error.full_text()));
    return BurnError(error.code(), error.full_text());
}

bool is_expected_readback_failure(const std::exception& error) {
    // Each listed type, including its subclasses, counts as an expected readback failure; any
    // other exception does not.
    return dynamic_cast<const std::system_error*>(&error) || dynamic_cast<const std::ios_base::failure*>(&error) ||
           dynamic_cast<const RecoveryTimeout*>(&error) || dynamic_cast<const RecoveryDeferred*>(&error) ||
           dynamic_cast<const VerificationTargetError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error);
}

void log_verification_issues(AttemptLog* attempt_log, std::string_view logger, const VerifyReport& report) {
    for (const auto& issue : report.issues)
        engine_log(attempt_log, logger, LogLevel::WARNING, "verification issue",
                   {{"kind", issue.kind}, {"path", issue.path}, {"detail", issue.detail}});
}

RecoveryOptions record_recovery_options(const Manifest& manifest, const RecoveryConfig& config, const Clock* clock,
                                        const ProgressSink& sink, CancelToken cancel, PendingVerificationStore& store,
                                        std::optional<PendingVerification>& record, bool post_write, bool uncertain) {
    RecoveryOptions recovery;
    recovery.manifest = &manifest;
    recovery.config = config;
    // The `uncertain` flag is stamped on every stage before it reaches the sink.
    recovery.stage_cb = [&sink, uncertain](const Stage& stage) {
        Stage shown = stage;
        shown.uncertain = uncertain;
        sink.stage(shown);
    };
    // The token is copied, so the check follows the same stop state after this function returns.
    recovery.cancel_cb = [cancel] { return cancel.stop_requested(); };
    recovery.post_write = post_write;
    recovery.clock = clock;
    // The returned options keep references to manifest, sink, store and record, so these must
    // outlive the options. Without a record, the cycle and identity hooks stay at their defaults.
    if (record) {
        recovery.cycle_attempted = record->cycle_attempted;
        // The record is replaced with the store's returned copy, so a later identity check sees
        // the updated record.
        recovery.on_cycle_attempt = [&store, &record] { record = store.mark_cycle_attempted(*record); };
        recovery.identity_check = [&store, &record](const std::string& candidate) {
            return store.target_identity(*record, candidate);
        };
    }
    return recovery;
}

bool ProgressLogGate::admit(double now_s, const BurnProgress& progress) {
    // The end counts only the first time the fraction reaches 1.0; after that, ended_ makes later
    // full-fraction lines count as ordinary ones.
    const bool end = progress.fraction && *progress.fraction >= 1.0 && !ended_;
    // A line passes when it is the first one, when its stage differs from the last admitted one,
    // when it is the end, or when INTERVAL_S has passed. If INTERVAL_S exceeds 0.1, a same-stage
    // line at 10.1 after one admitted at 10.0 is dropped.
    if (last_s_ && progress.state == stage_ && !end && now_s - *last_s_ < INTERVAL_S) return false;
    last_s_ = now_s;
    stage_ = progress.state;
    ended_ = ended_ || end;
    return true;
}

}  // namespace kelvora
