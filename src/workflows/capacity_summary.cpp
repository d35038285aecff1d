/*
 * Builds the CapacitySummary that the burn window paints, without touching any widget.
 * summarize_capacity runs the label checks first, which fill problems and notes, then sets the
 * selection text and hands off to the multisession or single-session summary according to the
 * mode. Both summaries read the same SummaryInput and write into the one CapacitySummary. Their
 * ready flag reads problems, so the label check must run before them. capacity_per_mille turns
 * estimate and capacity into the bar value, and burn_button_enabled joins ready with the window's
 * other gates.
 */
#include "workflows/capacity_summary.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "filesystem/xorriso_iso_builder.h"
#include "optical/media_inspection.h"

namespace kelvora {
namespace {

constexpr const char* DOES_NOT_FIT = "   ⚠ DOES NOT FIT";
constexpr const char* SESSION_BUILDER_UNAVAILABLE =
    "The Multisession image builder is unavailable. See Expert details.";

void add_label_issues(CapacitySummary& summary, const std::vector<LabelIssue>& issues) {
    // Each issue lands in exactly one list, keeping input order: blocking issues go to problems,
    // the rest go to notes.
    for (const auto& issue : issues) (issue.blocking ? summary.problems : summary.notes).push_back(issue.message);
}

void check_label(CapacitySummary& summary, const SummaryInput& input) {
    add_label_issues(summary, validate_label(input.label_text));
    if (input.mode == BurnMode::MULTISESSION) {
        add_label_issues(summary, XorrisoIsoBuilder().validate_label(input.label_text));
        // The test seam decides when it is set; otherwise the session builder counts as present
        // when find_xorrisofs returns a value.
        bool available =
            input.session_builder_available ? input.session_builder_available() : find_xorrisofs().has_value();
        if (!available) summary.problems.emplace_back(SESSION_BUILDER_UNAVAILABLE);
    } else if (input.builder) {
        add_label_issues(summary, input.builder->validate_label(input.label_text));
    } else {
        // The window offers registered names only; a name it did not offer must still block, not pass unchecked.
        try {
            add_label_issues(summary, get_builder(input.filesystem)->validate_label(input.label_text));
        } catch (const UnknownBuilderError& error) {
            // The error text becomes a blocking problem, so label_invalid is set and ready stays
            // false.
            summary.problems.emplace_back(error.what());
        }
    }
    // Problems come before notes, so problems {A} and notes {B, C} give "A B C". Problems may also
    // hold the unavailable session builder message, which makes label_invalid true as well.
    std::vector<std::string> hint = summary.problems;
    hint.insert(hint.end(), summary.notes.begin(), summary.notes.end());
    summary.label_hint = join(hint, " ");
    summary.label_invalid = !summary.problems.empty();
}

bool has_speed(const MediaInfo& medium) { return !medium.supported_write_speeds.empty(); }

void summarize_multisession(CapacitySummary& summary, const SummaryInput& input) {
    const Project& project = *input.project;
    const auto& medium = input.medium;
    const FitReport fit = compute_multisession_fit(project, medium, input.existing_items);
    // With no items the estimate shows 0 and the project counts as fitting whenever the writable
    // capacity is known (above 0), so an empty project shows no warning; ready still needs items.
    summary.estimate_bytes = project.items.empty() ? 0 : fit.image_estimate_bytes;
    summary.capacity_bytes = fit.media_capacity_bytes;
    summary.fits = project.items.empty() ? summary.capacity_bytes > 0 : fit.fits;
    const std::string estimate = format_bytes(summary.estimate_bytes);
    // Without a medium, bar_value stays 0 and fit_warning, bar_warning and ready keep their false
    // defaults.
    if (!medium) {
        summary.fit_text = fmt::format("Disc usage: {} estimated • no medium", estimate);
        summary.bar_text = fmt::format("{} estimated • no medium", estimate);
        return;
    }
    std::string state;
    // Only a value equal to true selects blank or appendable; anything else falls through to "not
    // appendable".
    if (medium->blank == true)
        state = "blank first session";
    else if (medium->appendable == true)
        state = medium->sessions ? fmt::format("appendable • {} existing session(s)", *medium->sessions) : "appendable";
    else
        state = "not appendable";
    // A capacity of 0 or less means the capacity is not known, so the texts say "unknown" instead
    // of a size.
    const bool known = summary.capacity_bytes > 0;
    summary.fit_text = fmt::format("Multisession: {} estimated / {} writable • {}", estimate,
                                   known ? format_bytes(summary.capacity_bytes) : "capacity unknown", state) +
                       (summary.fits ? "" : DOES_NOT_FIT);
    summary.fit_warning = !summary.fits;
    summary.bar_value = capacity_per_mille(summary.estimate_bytes, summary.capacity_bytes);
    summary.bar_text =
        fmt::format("{} estimated / {} writable", estimate, known ? format_bytes(summary.capacity_bytes) : "unknown");
    summary.bar_warning = !summary.fits;
    // Ready needs items, no problems, a medium that supports true multisession and is blank or
    // appendable, a fit, and at least one write speed.
    summary.ready = !project.items.empty() && summary.problems.empty() && supports_true_multisession(*medium) &&
                    (medium->blank == true || medium->appendable == true) && summary.fits && has_speed(*medium);
}

void summarize_single_session(CapacitySummary& summary, const SummaryInput& input) {
    const Project& project = *input.project;
    const auto& medium = input.medium;
    const FitReport fit = compute_fit(project, medium);
    summary.estimate_bytes = project.items.empty() ? 0 : fit.image_estimate_bytes;
    summary.capacity_bytes = fit.media_capacity_bytes;
    // Unlike multisession, the fit comes straight from the report even when the project is empty.
    summary.fits = fit.fits;
    const std::string estimate = format_bytes(summary.estimate_bytes);
    if (!medium) {
        summary.fit_text = "Disc usage: " + fit.usage_text();
        summary.bar_text = fmt::format("{} estimated • no medium", estimate);
        return;
    }
    // Only a blank medium gets an estimate against its capacity, a bar value and a chance to
    // become ready.
    if (medium->blank == true) {
        summary.fit_text = "Disc usage: " + fit.usage_text() + (summary.fits ? "" : DOES_NOT_FIT);
        summary.fit_warning = !summary.fits;
        if (summary.capacity_bytes > 0) {
            summary.bar_value = capacity_per_mille(summary.estimate_bytes, summary.capacity_bytes);
            summary.bar_text = fmt::format("{} estimated / {}", estimate, format_bytes(summary.capacity_bytes));
        } else {
            summary.bar_text = fmt::format("{} estimated • capacity unknown", estimate);
        }
        summary.bar_warning = !summary.fits;
        summary.ready = !project.items.empty() && summary.problems.empty() && summary.fits && has_speed(*medium);
        return;
    }
    // A non-blank medium, or one whose blank state is unknown, leaves bar_value 0, no warnings and
    // ready false.
    const std::string state = medium->blank == false ? "not blank" : "status unknown";
    summary.fit_text =
        fmt::format("Disc usage: Selected {} • inserted medium {}", format_bytes(project.total_bytes()), state);
    summary.bar_text =
        fmt::format("Inserted medium: {} • {} • burn disabled",
                    medium->capacity_bytes > 0 ? format_bytes(medium->capacity_bytes) : "capacity unknown", state);
}

}  // namespace

int capacity_per_mille(std::int64_t estimate, std::int64_t capacity) {
    // A missing capacity or an empty estimate gives 0, and an estimate at or over capacity gives a
    // full bar.
    if (capacity <= 0 || estimate <= 0) return 0;
    if (estimate >= capacity) return 1000;
    // Example: 350 of 700 bytes gives 500. Multiplying first would overflow above max/1000, so
    // such large estimates divide by capacity/1000 instead; capacity/1000 is above 0 there because
    // capacity exceeds the estimate. The clamp turns a truncated 0 into 1, e.g. 1 byte of 700 MB.
    std::int64_t per_mille = estimate <= std::numeric_limits<std::int64_t>::max() / 1000 ? estimate * 1000 / capacity
                                                                                         : estimate / (capacity / 1000);
    return static_cast<int>(std::clamp<std::int64_t>(per_mille, 1, 1000));
}

CapacitySummary summarize_capacity(const SummaryInput& input) {
    CapacitySummary summary;
    // The project pointer is dereferenced without a check, so callers must set it.
    const Project& project = *input.project;
    // The label check must run before the mode summaries, because their ready flag reads
    // summary.problems.
    check_label(summary, input);
    summary.selection_text =
        fmt::format("Selected: {} file(s) • {}", project.file_count(), format_bytes(project.total_bytes()));
    if (input.mode == BurnMode::MULTISESSION)
        summarize_multisession(summary, input);
    else
        summarize_single_session(summary, input);
    return summary;
}

bool burn_button_enabled(const BurnGates& gates) {
    // Any running job, pending target or error, or quarantine keeps the button off, even when the
    // project is ready.
    return gates.ready && !gates.burn_running && !gates.scan_running && !gates.pending_target && !gates.pending_error &&
           !gates.quarantined;
}

}  // namespace kelvora
