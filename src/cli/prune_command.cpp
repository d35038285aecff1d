// `kelvora prune`: the staging images that attempts keep (a failed one keeps its image for inspection) take
// the room the next burn needs. Lists them, and with --yes removes those of attempts that are over; logs,
// manifests and command files always stay.
#include <fmt/format.h>

#include "cli/cli.h"
#include "core/app.h"
#include "diagnostics/staging_images.h"
#include "verify/pending_store.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// fs::equivalent compares the files themselves, so two spellings of one attempt folder match; an
// error, such as either path being missing, counts as not the same.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

/// Why every image must stay, when the pending verification's attempt cannot be told apart from the others.
std::optional<std::string> pending_attempt(const Context& context, std::optional<fs::path>& attempt) {
    // The engine's store is used when the context has one, otherwise a default-constructed one
    // made here; own_store is declared in this scope so that it outlives the reference bound to
    // it.
    std::optional<PendingVerificationStore> own_store;
    PendingVerificationStore& store =
        context.engine.pending_store ? *context.engine.pending_store : own_store.emplace();
    try {
        auto record = store.load();
        if (!record) return std::nullopt;
        // A pending record that names no folder cannot be matched to an image, so the returned
        // reason blocks every removal.
        if (!record->log_dir) return "a verification is pending and its record names no attempt folder";
        attempt = record->log_dir;
        return std::nullopt;
    } catch (const PendingVerificationError& damaged) {
        // The error's own cause, when it carries one, is reported rather than the outer message.
        return fmt::format("the pending verification state cannot be read ({}); see kelvora pending",
                           damaged.cause().empty() ? damaged.what() : damaged.cause());
    } catch (const std::exception& failure) {
        return fmt::format("the pending verification state cannot be read ({})", failure.what());
    }
}

}  // namespace

// Lists the kept images and marks each one that must stay with its reason. With --yes it removes
// the rest; without it, it totals what could go. Returns 2 when any removal threw, else 0.
int prune_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const bool remove = args.flag("--yes");
    const fs::path logs = state_dir() / "logs";
    auto kept = kept_staging_images(logs);
    if (kept.empty()) {
        streams.out << "No staging images are kept in " << logs.string() << ".\n";
        return 0;
    }
    std::optional<fs::path> pending;
    // pending is set only when the record names its folder; blocked is set when no image may be
    // removed at all.
    const auto blocked = pending_attempt(context, pending);

    std::int64_t total = 0, removable = 0;
    std::size_t removable_count = 0;
    for (const auto& image : kept) total += image.bytes;
    streams.out << fmt::format("Staging images kept by attempts: {}, {} in all.\n", kept.size(), format_bytes(total));
    int status = 0;
    std::int64_t freed = 0;
    // The order of the checks decides the reason shown: a pending attempt first, then a running
    // one, then the general block. Example: an image whose attempt is both pending and in use
    // shows "verification pending".
    for (const auto& image : kept) {
        std::string why;
        if (pending && same_folder(*pending, image.attempt_dir))
            why = "verification pending";
        else if (image.in_use)
            why = "attempt still running";
        else if (blocked)
            why = "see below";
        const std::string line = fmt::format("  {}: {}", image.image().string(), format_bytes(image.bytes));
        if (!why.empty()) {
            streams.out << line << "; kept: " << why << "\n";
            continue;
        }
        if (!remove) {
            streams.out << line << "\n";
            removable += image.bytes;
            ++removable_count;
            continue;
        }
        try {
            // Removal goes by the attempt folder's name under logs, and its outcome is decided
            // again at that moment. The attempt may have started using the image since the
            // listing, or the image may already be gone; only REMOVED adds to freed.
            switch (remove_staging_image(logs, image.attempt_dir.filename().string())) {
                case StagingRemoval::REMOVED:
                    streams.out << line << "; removed\n";
                    freed += image.bytes;
                    break;
                case StagingRemoval::IN_USE:
                    streams.out << line << "; kept: attempt still running\n";
                    break;
                case StagingRemoval::GONE:
                    streams.out << line << "; already gone\n";
                    break;
            }
        } catch (const std::exception& failure) {
            // The line still prints, without a verdict, so the listing stays complete; the error
            // goes to standard error, status becomes 2, and the loop goes on with the other
            // images.
            streams.out << line << "\n";
            streams.err << fmt::format("error: cannot remove {}: {}\n", image.image().string(), failure.what());
            status = 2;
        }
    }
    // A block takes precedence over both the freed total and the hint, so with --yes and a block
    // only the reason prints. Example: 3 removable images without --yes print "3 images of
    // attempts that are over can go".
    if (blocked)
        streams.out << "Nothing is removed while " << *blocked << ".\n";
    else if (remove)
        streams.out << fmt::format("Freed {}. Logs, manifests and command files stay.\n", format_bytes(freed));
    else if (removable_count > 0)
        streams.out << fmt::format(
            "{} of attempts that are over can go ({}): kelvora prune --yes removes them; logs, manifests and "
            "command files stay.\n",
            removable_count == 1 ? "1 image" : fmt::format("{} images", removable_count), format_bytes(removable));
    return status;
}

}  // namespace kelvora
