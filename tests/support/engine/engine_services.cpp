/*
 * Wires every EngineServices hook to a FakeEngineServices member, so a test steers answers by
 * setting plain fields and checks use through the counters. Each lambda captures `this`, so the
 * fake must outlive the services it was given to.
 */
#include "support/engine/engine_services.h"

namespace kelvora::testing {

namespace fs = std::filesystem;

void FakeEngineServices::use_fakes(EngineServices& services, PendingVerificationStore& store) {
    services.clock = &clock;
    // The same free_bytes is answered for any path.
    services.free_space = [this](const fs::path&) { return free_bytes; };
    services.tool_version = [] { return std::optional<std::string>("1.5.4"); };
    services.write_gate = [this] {
        ++gate_calls;
        if (gate) gate();
    };
    services.inspect = [this](const std::string& device) {
        ++inspections;
        MediaInspection inspection;
        // A set inspection_failure wins over `current` and reports NO_MEDIUM with that text.
        if (inspection_failure) {
            inspection.code = ErrorCode::NO_MEDIUM;
            inspection.message = *inspection_failure;
        } else {
            inspection.media = current;
            // The copy of `current` takes the device asked about, so one MediaInfo serves any
            // device.
            inspection.media->device = device;
        }
        return inspection;
    };
    services.detect_multisession = [this](const std::string&) {
        ++detections;
        MultisessionInspection detected;
        if (detect_refusal) {
            detected.code = ErrorCode::MEDIA_UNSUPPORTED;
            detected.message = *detect_refusal;
        } else {
            detected.state = coordinates;
        }
        return detected;
    };
    services.mounted = [this](const std::string&) { return mounted_at; };
    services.drive_status = [this](const std::string&) {
        OpticalDriveStatus status;
        status.drive_ready = true;
        status.tray_open = tray_open;
        return status;
    };
    services.pending_store = &store;
    // The options are stored before any other step, so a test sees them even when a custom
    // `recover` throws.
    services.recover = [this](const std::string& device, std::int64_t bytes, const RecoveryOptions& options) {
        ++recoveries;
        recovery_options = options;
        if (recover) return recover(device, bytes, options);
        // The default recovery reports preparing with 120 s left, then ready, before it returns.
        // It reads back the device itself unless `readback` names a path.
        options.stage_cb(Stage{StageKind::READBACK_PREPARING, 120});
        options.stage_cb(Stage{StageKind::READBACK_READY});
        return readback ? readback() : fs::path(device);
    };
}

}  // namespace kelvora::testing
