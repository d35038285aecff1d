// Readback recovery's view of a drive, scripted on a manual clock, and what it recorded of recovery's steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/task.h"
#include "verify/recovery.h"

namespace kelvora::testing {

/// What the timeline drive's disc shows of the write unless a phase says otherwise: 700 MiB.
inline constexpr std::int64_t TIMELINE_IMAGE_BYTES = 700 * 1048576LL;

/// A closed tray with a readable disc showing `visible` bytes.
inline DriveReadiness ready_disc(std::int64_t visible = TIMELINE_IMAGE_BYTES) {
    return {true, true, false, true, std::nullopt, visible};
}
inline DriveReadiness tray_open() { return {true, false, true, true}; }

/// A drive on a manual clock: its state follows phases that start at given seconds after the start, and a
/// tray opened by recovery stays open until the user closes it `user_closes_after` seconds later.
class FakeDrive {
public:
    static constexpr double START = 1000.0;
    ManualClock clock{START};
    std::vector<std::pair<double, DriveReadiness>> phases{{0.0, ready_disc()}};
    std::optional<double> user_closes_after = 30.0;
    bool tray_succeeds = true;
    /// Set: the mount action mounts the disc there.
    std::optional<std::filesystem::path> mount_on_request;
    std::function<DiscIdentity(const std::string&)> identity;

    std::vector<std::string> stages;
    std::vector<std::string> events;  // "{name}@{seconds}"
    int tray_opens = 0;
    int mounts = 0;
    bool persisted = false;
    std::vector<std::string> identity_candidates;

    double elapsed() const { return clock.monotonic_s() - START; }

    DriveReadiness probe() {
        const double t = elapsed();
        if (opened_at_ && (!user_closes_after || t < *opened_at_ + *user_closes_after)) return tray_open();
        DriveReadiness state;
        for (const auto& [from, readiness] : phases)
            if (from <= t) state = readiness;
        if (mounted_ && state.media_ready) state.mounted = mounted_;
        return state;
    }

    RecoveryOptions options(RecoveryConfig config = RecoveryConfig()) {
        RecoveryOptions o;
        o.config = config;
        o.clock = &clock;
        o.stage_cb = [this](const Stage& stage) { stages.push_back(stage_key(stage)); };
        o.probe = [this](const std::string&) { return probe(); };
        o.on_cycle_attempt = [this] {
            persisted = true;
            note("persist");
        };
        o.automatic_cycle = [this](const std::string& device, double timeout_s) {
            EXPECT_EQ(device, "/dev/sr0");
            EXPECT_TRUE(persisted) << "the tray was touched before the attempt was persisted";
            note(fmt::format("tray({:g})", timeout_s));
            ++tray_opens;
            if (!tray_succeeds) return DriveAction{false, "no"};
            opened_at_ = elapsed();
            return DriveAction{true, "Close the drive tray to continue verification."};
        };
        o.mount_media = [this](const std::string&, double timeout_s) {
            note(fmt::format("mount({:g})", timeout_s));
            ++mounts;
            if (mount_on_request) mounted_ = *mount_on_request;
            return DriveAction{true, ""};
        };
        if (identity) {
            o.identity_check = [this](const std::string& candidate) {
                identity_candidates.push_back(candidate);
                return identity(candidate);
            };
        }
        return o;
    }

    void note(const std::string& name) { events.push_back(fmt::format("{}@{:g}", name, elapsed())); }

private:
    std::optional<double> opened_at_;
    std::optional<std::filesystem::path> mounted_;
};

}  // namespace kelvora::testing
