// One set-up of what an engine asks of the system, for the engine and command tests: every service answered
// by a fake that a test steers and counts through plain members. A fixture derives from it, so its tests
// read `gate_calls` or set `current` directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/models.h"
#include "engine/burn_engine.h"
#include "optical/media_inspection.h"
#include "support/fakes/backend_test_support.h"
#include "verify/pending_store.h"
#include "verify/recovery.h"

namespace kelvora::testing {

class FakeEngineServices {
public:
    /// Points every service of `services` at the fakes below and the pending record at `store`. A test may
    /// still replace any service afterwards.
    void use_fakes(EngineServices& services, PendingVerificationStore& store);

    ManualClock clock;
    /// Free bytes of every folder.
    std::int64_t free_bytes = 1LL << 40;
    /// Runs inside the write gate once counted; a throw refuses the write.
    std::function<void()> gate;
    int gate_calls = 0;

    /// What every fresh inspection finds in the drive (as the device asked about), unless it fails with
    /// `inspection_failure` as the message of NO_MEDIUM.
    MediaInfo current = blank_dvd();
    std::optional<std::string> inspection_failure;
    int inspections = 0;

    /// The append location both read-only views agree on, unless they disagree with `detect_refusal` as
    /// the message of MEDIA_UNSUPPORTED.
    std::optional<MultisessionState> coordinates;
    std::optional<std::string> detect_refusal;
    int detections = 0;

    std::optional<std::filesystem::path> mounted_at;
    std::optional<bool> tray_open = false;

    /// Replaces readback recovery entirely when set.
    std::function<std::filesystem::path(const std::string& device, std::int64_t expected_bytes,
                                        const RecoveryOptions& options)>
        recover;
    /// Otherwise recovery reports preparing (120 s left) and ready, and reads back what this returns (the
    /// device when unset).
    std::function<std::filesystem::path()> readback;
    int recoveries = 0;
    /// The options of the last recovery.
    std::optional<RecoveryOptions> recovery_options;
};

}  // namespace kelvora::testing
