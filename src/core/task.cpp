/*
 * Gives each stage kind a stable log name and a user sentence, taken from one table by a linear
 * scan. stage_text uses the table's uncertain wording when the stage is flagged and the kind has
 * one, then adds the seconds left. stage_key joins the name and the seconds for logs. For example,
 * an uncertain PENDING stage with 180 seconds reads "Write outcome uncertain — verification
 * pending. 180 seconds remaining." and has the key "pending:180".
 */
#include "core/task.h"

#include <fmt/format.h>

namespace kelvora {

namespace {

struct StageWords {
    StageKind kind;
    std::string_view name;
    std::string_view text;
    /// The text of a write whose outcome was never confirmed; empty: the same text.
    std::string_view uncertain_text;
};

// A kind left out of this table does not fail; words() gives it the first entry instead.
constexpr StageWords WORDS[] = {
    {StageKind::MASTERING, "mastering", "Hashing the sources and building the image.", ""},
    {StageKind::IMAGE_CHECK, "image", "Checking the image against the manifest.", ""},
    {StageKind::WRITING, "writing", "Writing.", ""},
    {StageKind::READBACK_PREPARING, "preparing", "Write complete. Preparing verification\u2026",
     "Write outcome uncertain. Preparing verification\u2026"},
    {StageKind::WAITING_DRIVE, "waiting_drive", "Waiting for the drive to become available.", ""},
    {StageKind::WAITING_MEDIA, "waiting_media", "Waiting for the disc to become available.", ""},
    {StageKind::WAITING_MOUNT, "waiting_mount", "Waiting for the latest disc files to become available.", ""},
    {StageKind::DIFFERENT_DISC, "different_disc",
     "Different disc detected. Insert the disc used for this burn to continue verification.", ""},
    {StageKind::IDENTITY_UNCERTAIN, "identity_uncertain",
     "Waiting to recognize the expected disc. Check that the disc used for this burn is inserted.", ""},
    {StageKind::CLOSE_TRAY, "close_tray", "Close the drive tray to continue verification. User action:", ""},
    {StageKind::TRAY_CYCLE, "tray_cycle", "Refreshing the drive tray before verification.", ""},
    {StageKind::READBACK_READY, "ready", "Verifying disc\u2026", ""},
    {StageKind::DEFERRED, "deferred", "Write complete \u2014 verification deferred.",
     "Write outcome uncertain \u2014 verification deferred."},
    {StageKind::PENDING, "pending", "Write complete \u2014 verification pending.",
     "Write outcome uncertain \u2014 verification pending."},
    {StageKind::DISC_CHECK, "disc", "Verifying the written disc.", ""},
};

const StageWords& words(StageKind kind) {
    for (const auto& entry : WORDS)
        if (entry.kind == kind) return entry;
    // Reached only for a kind with no entry; that kind then reads and logs as mastering.
    return WORDS[0];
}

}  // namespace

std::string stage_text(const Stage& stage) {
    const auto& entry = words(stage.kind);
    // Only the three entries that carry uncertain_text change with the flag, so an uncertain
    // WRITING stage still reads "Writing.".
    std::string text(stage.uncertain && !entry.uncertain_text.empty() ? entry.uncertain_text : entry.text);
    // An absent value adds nothing, while a deadline of 0 still adds " 0 seconds remaining.".
    if (stage.seconds_remaining) text += fmt::format(" {} seconds remaining.", *stage.seconds_remaining);
    return text;
}

std::string_view stage_name(StageKind kind) { return words(kind).name; }

// Uncertainty does not enter the key, so the same kind and seconds give the same key whether or
// not the write was confirmed.
std::string stage_key(const Stage& stage) {
    std::string key(stage_name(stage.kind));
    if (stage.seconds_remaining) key += fmt::format(":{}", *stage.seconds_remaining);
    return key;
}

}  // namespace kelvora
