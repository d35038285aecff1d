// How long a burn takes to end after a cancel, per phase. For each phase a fresh run is started on the same
// sources; when the phase has made its first progress a second thread asks the run to stop, as a face would,
// and the time from that request to the engine's return is printed. Not a comparison with another tool: no
// other tool has this pipeline to stop.
//
// Usage: kelvora_cancel_latency SOURCE_DIR WORK_DIR [DEVICE]
//   DEVICE absent: the dry-run backend at an unlimited rate. A simulated drive ("sim:NAME", with
//   KELVORA_SIMULATED_DRIVES set) takes the real path, so the write and readback recovery are measured too;
//   the drive is made blank again before each run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/project.h"
#include "engine/burn_engine.h"
#include "filesystem/udf_builder.h"
#include "optical/media_inspection.h"
#include "optical/simulated_drive.h"
#include "workflows/burn_setup.h"

namespace fs = std::filesystem;
using namespace kelvora;

namespace {

using Steady = std::chrono::steady_clock;

struct Phase {
    const char* name;
    /// Arms the sink so that `reached` is set once the phase is under way.
    std::function<void(ProgressSink&, std::atomic<bool>& reached)> arm;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE_DIR WORK_DIR [DEVICE]\n", argv[0]);
        return 2;
    }
    set_stderr_logging(false);
    const fs::path sources = argv[1];
    const fs::path work = argv[2];
    const std::string device = argc > 3 ? argv[3] : "";

    Project project;
    project.label = "CANCEL";
    project.add_paths({sources});

    auto at_stage = [](StageKind kind) {
        return [kind](ProgressSink& sink, std::atomic<bool>& reached) {
            auto verifying = std::make_shared<std::atomic<bool>>(false);
            sink.on_stage = [kind, verifying](const Stage& stage) {
                if (stage.kind == kind) verifying->store(true);
            };
            sink.on_verifying = [verifying, &reached](std::int64_t done, std::int64_t) {
                if (verifying->load() && done > 0) reached.store(true);
            };
        };
    };
    const std::vector<Phase> phases = {
        {"hashing",
         [](ProgressSink& sink, std::atomic<bool>& reached) {
             sink.on_hashing = [&reached](std::int64_t done, std::int64_t, const std::string&) {
                 if (done > 0) reached.store(true);
             };
         }},
        {"image build",
         [](ProgressSink& sink, std::atomic<bool>& reached) {
             sink.on_building = [&reached](const BuildProgress& progress) {
                 if (progress.bytes_done && *progress.bytes_done > 0) reached.store(true);
             };
         }},
        {"image check", at_stage(StageKind::IMAGE_CHECK)},
        {"write",
         [](ProgressSink& sink, std::atomic<bool>& reached) {
             sink.on_writing = [&reached](const BurnProgress& progress) {
                 if (progress.bytes_written && *progress.bytes_written > 0) reached.store(true);
             };
         }},
        {"readback recovery",
         [](ProgressSink& sink, std::atomic<bool>& reached) {
             sink.on_stage = [&reached](const Stage& stage) {
                 if (stage.kind == StageKind::READBACK_PREPARING) reached.store(true);
             };
         }},
        {"verification", at_stage(StageKind::DISC_CHECK)},
    };

    // The simulated disc as given, put back before every run.
    std::optional<fs::path> drive = device.empty() ? std::nullopt : simulated_drive_folder(device);
    std::string initial_state;
    if (drive) {
        std::ifstream in(*drive / "disc.json");
        initial_state.assign(std::istreambuf_iterator<char>(in), {});
    }

    std::printf("%-18s %10s  %s\n", "phase", "cancel→end", "result");
    for (const auto& phase : phases) {
        if (drive) {
            for (const char* name : {"disc.img", "readback.img", "disc.json"}) fs::remove(*drive / name);
            if (!initial_state.empty()) std::ofstream(*drive / "disc.json") << initial_state;
        }
        const fs::path staging = work / fmt::format("attempt-{}", phase.name[0] == 'i' ? phase.name + 6 : phase.name);
        fs::remove_all(staging);
        // Each run has a record store of its own: a write cancelled part way stays pending in it.
        fs::remove_all(work / "state");
        PendingVerificationStore store(work / "state");
        EngineServices services;
        services.pending_store = &store;
        // Recovery gives up quickly on a drive that never becomes readable; here it always does.
        services.recovery_config = RecoveryConfig(30.0, 0.05, 30.0);
        auto writer = prepare_writer(device.empty(), device, 1e15, services);
        UdfImageBuilder builder;
        BurnEngine engine(builder, *writer.backend, nullptr, writer.services);

        BurnRequest request;
        request.device = device.empty() ? "/dev/sr0" : device;
        request.label = project.label;
        request.staging_dir = staging;
        request.explicit_confirmation = true;
        if (device.empty()) {
            request.medium.device = request.device;
            request.medium.profile = "BD-R (simulated)";
            request.medium.capacity_bytes = 25'000'000'000;
            request.medium.blank = true;
            request.medium.writable = true;
            request.medium.supported_write_speeds = {2};
            request.speed = 2;
        } else {
            auto inspection = inspect_media(device);
            if (!inspection.media) {
                std::fprintf(stderr, "%s: %s\n", device.c_str(), inspection.message.c_str());
                return 1;
            }
            request.medium = *inspection.media;
            request.speed = request.medium.supported_write_speeds.empty()
                                ? 0
                                : static_cast<int>(request.medium.supported_write_speeds.back());
        }

        ProgressSink sink;
        std::atomic<bool> reached{false};
        phase.arm(sink, reached);
        std::stop_source cancel;
        std::atomic<bool> ended{false};
        Steady::time_point asked{};
        std::thread user([&] {
            while (!reached.load() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ended.load()) return;
            asked = Steady::now();
            cancel.request_stop();
        });
        auto result = engine.run(project, request, sink, cancel.get_token());
        const auto returned = Steady::now();
        ended.store(true);
        user.join();
        if (asked == Steady::time_point{}) {
            std::printf("%-18s %10s  not reached (%s)\n", phase.name, "-",
                        std::string(to_text(result.error_code)).c_str());
        } else {
            const double seconds = std::chrono::duration<double>(returned - asked).count();
            std::printf("%-18s %9.3fs  %s %s\n", phase.name, seconds, std::string(to_text(result.error_code)).c_str(),
                        result.error_message.substr(0, 60).c_str());
        }
        std::fflush(stdout);
        fs::remove_all(staging);
    }
    return 0;
}
