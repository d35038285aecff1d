// What every long task (a burn, a session append, a pending verification) tells the face that runs it: the
// stage it is in, as a record rather than a sentence, so that the command line and the window word it once,
// through `stage_text`, and neither has to read numbers back out of text.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kelvora {

/// How a face asks a running task to stop: one token per task, from the face's std::stop_source.
using CancelToken = std::stop_token;

enum class StageKind {
    /// The sources are hashed into the manifest and the image is mastered, side by side.
    MASTERING,
    /// The finished image is checked against the manifest before anything is written.
    IMAGE_CHECK,
    /// The writer runs.
    WRITING,
    /// Readback recovery: the write ended and the disc is being made readable.
    READBACK_PREPARING,
    WAITING_DRIVE,
    WAITING_MEDIA,
    WAITING_MOUNT,
    DIFFERENT_DISC,
    IDENTITY_UNCERTAIN,
    /// The tray was opened and the user must close it.
    CLOSE_TRAY,
    TRAY_CYCLE,
    /// The disc is readable and about to be verified.
    READBACK_READY,
    /// The user deferred verification during recovery.
    DEFERRED,
    /// Recovery ran out of time; the verification stays pending.
    PENDING,
    /// What was written (or, in a dry run, the image) is verified against the manifest.
    DISC_CHECK,
};

struct Stage {
    StageKind kind = StageKind::MASTERING;
    /// Whole seconds left of the wait the stage is, where it has a deadline.
    std::optional<std::int64_t> seconds_remaining;
    /// The write's outcome was never confirmed (an interrupted write): recovery texts say so.
    bool uncertain = false;

    bool operator==(const Stage&) const = default;
};

/// The stage as a user reads it; one sentence, with the time left where the stage has one.
std::string stage_text(const Stage& stage);

/// A short stable name of the kind ("preparing", "close_tray").
std::string_view stage_name(StageKind kind);

/// The stage as logs show it: its name, and ":" with the seconds left where it has them ("close_tray:180").
std::string stage_key(const Stage& stage);

}  // namespace kelvora
