/*
 * Chooses and builds the writer for a burn, supplies the medium a dry run pretends to hold, and
 * sums up and closes a finished or abandoned attempt. prepare_writer takes the services by value
 * and fills in the write gate for both real writer kinds. It hands that same gate to the backend
 * and to the returned services, so engine and backend check one gate. summarize_burn condenses a
 * result for display. finish_attempt and abandon_attempt work in the attempt log's directory,
 * keeping or removing what the run staged.
 */
#include "workflows/burn_setup.h"

#include <algorithm>

#include "engine/engine_support.h"
#include "optical/cdrskin_backend.h"
#include "optical/dry_run_backend.h"
#include "optical/simulated_drive.h"
#include "updates/policy_store.h"
#include "workflows/certificate.h"

namespace kelvora {

WriterKind writer_kind(bool dry_run, const std::string& device) {
    // dry_run is checked first, so a dry run of a "sim:" device still gets DRY_RUN.
    if (dry_run) return WriterKind::DRY_RUN;
    return is_simulated_device(device) ? WriterKind::SIMULATED_DRIVE : WriterKind::CDRSKIN;
}

WriteGate write_gate_of(const EngineServices& services) {
    if (services.write_gate) return services.write_gate;
    // The fallback calls assert_new_write_allowed each time the gate is invoked, not once here.
    return [] { assert_new_write_allowed(); };
}

WriterSetup prepare_writer(bool dry_run, const std::string& device, double simulated_speed, EngineServices services) {
    WriterSetup setup;
    setup.kind = writer_kind(dry_run, device);
    switch (setup.kind) {
        case WriterKind::DRY_RUN:
            // A dry run gets no gate: its services keep whatever gate they were passed, possibly
            // none.
            setup.backend = std::make_unique<DryRunBackend>(simulated_speed);
            break;
        case WriterKind::CDRSKIN:
            // Stored in services before the backend is built, so the backend and the returned
            // services hold the same gate.
            services.write_gate = write_gate_of(services);
            setup.backend = std::make_unique<CdrskinBackend>(services.write_gate);
            break;
        case WriterKind::SIMULATED_DRIVE:
            services.write_gate = write_gate_of(services);
            // No cdrskin runs, so the attempt log must not name the version of one that happens to be installed.
            if (!services.tool_version) services.tool_version = [] { return std::optional<std::string>(); };
            setup.backend = std::make_unique<SimulatedDriveBackend>(services.write_gate);
            break;
    }
    // Moved after the switch because the branches changed this copy of the services.
    setup.services = std::move(services);
    return setup;
}

MediaInfo simulated_medium(const Project& project, const std::string& device) {
    MediaInfo medium;
    medium.device = device;
    medium.profile = "BD-R sequential recording (dry-run simulated)";
    medium.media_id = "SIMULATED";
    // The larger of the fit estimate and SIMULATED_CAPACITY: a project estimated at 30,000,000,000
    // bytes gets that capacity, while a smaller one gets 25,000,000,000.
    medium.capacity_bytes = std::max(compute_fit(project, std::nullopt).image_estimate_bytes, SIMULATED_CAPACITY);
    medium.blank = true;
    medium.writable = true;
    medium.supported_write_speeds = {SIMULATED_SPEED};
    return medium;
}

BurnSummary summarize_burn(const EngineResult& result) {
    BurnSummary summary;
    // Success is checked first; no outcome with a code other than CANCELLED leaves write at NONE.
    if (result.outcome && result.outcome->success)
        summary.write = BurnSummary::Write::OK;
    else if (result.outcome && result.outcome->cancelled)
        summary.write = BurnSummary::Write::CANCELLED;
    else if (!result.outcome && result.error_code == ErrorCode::CANCELLED)
        summary.write = BurnSummary::Write::CANCELLED_BEFORE_WRITING;
    if (result.verification) {
        summary.verification = result.verification->summary();
        const auto& issues = result.verification->issues;
        // Example: 14 issues list the first 10 and count 4 as unlisted.
        const std::size_t listed = std::min(issues.size(), BurnSummary::LISTED_ISSUES);
        summary.listed_issues.assign(issues.begin(), issues.begin() + static_cast<std::ptrdiff_t>(listed));
        summary.unlisted_issues = issues.size() - listed;
    }
    // An error is recorded only when the result carries a message; a code alone is not reported.
    if (!result.error_message.empty()) summary.error = std::pair{result.error_code, result.error_message};
    summary.success = result.success();
    return summary;
}

void finish_attempt(const EngineResult& result, AttemptLog& attempt_log) {
    // A record that fails to write only logs a warning; the cleanup below still runs.
    if (!write_attempt_record(result, attempt_log.dir()))
        attempt_log.warning("the attempt's record could not be written; it gets no certificate");
    if (result.success())
        attempt_log.cleanup_on_success();
    else
        discard_unwritten_image(result, attempt_log.dir(), &attempt_log);
}

EngineResult abandon_attempt(AttemptLog& attempt_log) {
    attempt_log.warning("interrupted again before writing; the command ends without waiting");
    attempt_log.cleanup_staging_artifacts();
    EngineResult abandoned;
    // Only the code and message are set. An outcome left empty is what summarize_burn and
    // burn_ending read as cancelled before writing.
    abandoned.error_code = ErrorCode::CANCELLED;
    abandoned.error_message = CANCELLED_BEFORE_WRITING;
    return abandoned;
}

}  // namespace kelvora
