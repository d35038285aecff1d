// The window's readiness rule: what the summary paints for each medium and session mode, and which label
// issues block the burn.
#include "workflows/capacity_summary.h"

#include "core/text.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvora {
namespace {

// Feeds summarize_capacity tables of medium states, session modes and label issues, and checks
// each painted string and flag, the per-mille bar value and the readiness verdict. The helpers
// build a one-file project, a MediaInfo at /dev/sr0 and a SummaryInput that reports the session
// builder available, so each case varies only the medium, mode, label or builder. WARN is the
// suffix the fit text gains whenever the estimate cannot be placed on the disc. capacity_per_mille
// and burn_button_enabled are also tested on their own.
const std::string WARN = "   ⚠ DOES NOT FIT";

// One item of `size` bytes, so the project's total is exactly `size`. Its image estimate comes
// from estimate_project_image_bytes rather than being fixed here.
Project project_of(std::int64_t size) {
    Project project;
    project.items.push_back(ProjectItem{"/src/photos/a.jpg", "photos/a.jpg", size, 1});
    return project;
}

// blank and appendable stay optional so the status-unknown cases can pass nullopt. The default two
// write speeds make a medium writable; the readiness cases pass an empty list to make an otherwise
// fitting medium not ready.
MediaInfo medium(const std::string& profile, std::optional<bool> blank, std::optional<bool> appendable,
                 std::int64_t capacity, std::int64_t free_bytes, std::vector<std::int64_t> speeds = {4, 8}) {
    MediaInfo media;
    media.device = "/dev/sr0";
    media.profile = profile;
    media.blank = blank;
    media.appendable = appendable;
    media.capacity_bytes = capacity;
    media.free_bytes = free_bytes;
    media.supported_write_speeds = std::move(speeds);
    return media;
}

// A builder without label rules of its own, so that the shared rules alone decide.
class PlainBuilder final : public FilesystemBuilder {
public:
    // Whatever issues are given here are returned for every label, so a case can inject builder
    // notes and problems and see where summarize_capacity places them.
    explicit PlainBuilder(std::vector<LabelIssue> issues = {}) : issues_(std::move(issues)) {}
    std::string version() const override { return "1"; }
    std::pair<bool, std::string> available() const override { return {true, ""}; }
    std::vector<LabelIssue> validate_label(const std::string&) const override { return issues_; }
    std::int64_t estimate_size(const Project&) const override { return 0; }
    std::string describe() const override { return "plain"; }
    ImageInfo build(const Project&, const std::string&, const std::filesystem::path&, const BuildProgressCallback&,
                    const SourceReadControl&) override {
        return {};
    }
    std::vector<std::string> validate(const ImageInfo&) const override { return {}; }

private:
    std::vector<LabelIssue> issues_;
};

CapacitySummary summarize(const Project& project, BurnMode mode, std::optional<MediaInfo> media,
                          std::vector<ProjectItem> existing = {}, const std::string& label = "PHOTOS") {
    SummaryInput input;
    input.project = &project;
    input.label_text = label;
    input.mode = mode;
    input.filesystem = DEFAULT_FILESYSTEM;
    input.medium = std::move(media);
    input.existing_items = std::move(existing);
    input.session_builder_available = [] { return true; };
    return summarize_capacity(input);
}

// What the fit label and the capacity bar show.
struct Painted {
    std::string fit_text;
    bool fit_warning;
    int bar_value;
    std::string bar_text;
    bool bar_warning;
};

// Capacities are written as multiples of the estimate e so that the bar values come out exact. 2*e
// gives 500 and 4*e gives 250. e - 2048 is one 2048-byte block short of the estimate, which gives
// the capped 1000 and sets both warnings.
TEST(CapacitySummaryTest, EveryMediumStateInBothModes) {
    const Project project = project_of(3'000'000);
    const Project empty;
    const std::int64_t e = estimate_project_image_bytes(project.items);
    const std::vector<ProjectItem> earlier = {{"", "old/1.jpg", 5'000'000, 0}, {"", "old/2.jpg", 5'000'000, 0}};
    // An appendable disc must also hold the earlier sessions' tree. Its case therefore shows
    // with_tree instead of e, and a disc of 2*with_tree reads 500.
    const std::int64_t with_tree = e + earlier_tree_bytes(earlier);
    auto B = [](std::int64_t bytes) { return format_bytes(bytes); };
    const std::string E = B(e);
    const std::string D = B(project.total_bytes());
    // The exact ratio is below one per mille, yet the expected bar is 1 rather than 0, so a
    // non-empty project stays visible.
    const std::int64_t BD = 25'025'314'816;  // far over a thousand estimates
    const auto single = BurnMode::SINGLE_SESSION;
    const auto multi = BurnMode::MULTISESSION;
    auto appendable = [](std::int64_t free_bytes, std::optional<std::int64_t> sessions) {
        MediaInfo m = medium("CD-R", false, true, 700'000'000, free_bytes);
        m.sessions = sessions;
        return m;
    };
    // Single-session text shows the selected data size D against the disc, with the image estimate
    // in parentheses. Multisession text instead leads with the estimate and the writable capacity.
    const std::string single_half_usage = fmt::format("Disc usage: Used: {} of {} (image estimate {})", D, B(2 * e), E);
    const Painted single_half{single_half_usage, false, 500, fmt::format("{} estimated / {}", E, B(2 * e)), false};
    const Painted multi_quarter{
        fmt::format("Multisession: {} estimated / {} writable • blank first session", E, B(4 * e)), false, 250,
        fmt::format("{} estimated / {} writable", E, B(4 * e)), false};
    // Used with a capacity of e - 2048, so the estimate exceeds the disc by exactly one block.
    const std::string not_fitting_usage =
        fmt::format("Disc usage: Used: {} of {} (image estimate {})", D, B(e - 2048), E);

    struct Case {
        std::string name;
        BurnMode mode;
        const Project* project;
        std::optional<MediaInfo> medium;
        std::vector<ProjectItem> existing;
        Painted painted;
        bool ready;
    };
    // Several pairs share painted output but differ in readiness. A missing write speed, the
    // DVD+RW family in multisession mode and an empty project paint as if fitting yet are not
    // ready. A non-blank disc in single-session mode is disabled without a warning, while zero
    // capacity and a closed disc in multisession mode both warn.
    const Case cases[] = {
        {"single, no medium",
         single,
         &project,
         std::nullopt,
         {},
         {"Disc usage: Used: " + D + " / no medium", false, 0, E + " estimated • no medium", false},
         false},
        {"single, blank, half full",
         single,
         &project,
         medium("BD-R", true, false, 2 * e, 2 * e),
         {},
         single_half,
         true},
        {"single, blank, no write speed",
         single,
         &project,
         medium("BD-R", true, false, 2 * e, 2 * e, {}),
         {},
         single_half,
         false},
        {"single, blank, one block short",
         single,
         &project,
         medium("BD-R", true, false, e - 2048, e - 2048),
         {},
         {not_fitting_usage + WARN, true, 1000, fmt::format("{} estimated / {}", E, B(e - 2048)), true},
         false},
        {"single, blank, tiny estimate on a big disc",
         single,
         &project,
         medium("BD-R", true, false, BD, BD),
         {},
         {fmt::format("Disc usage: Used: {} of {} (image estimate {})", D, B(BD), E), false, 1,
          fmt::format("{} estimated / {}", E, B(BD)), false},
         true},
        {"single, blank, capacity unknown",
         single,
         &project,
         medium("BD-R", true, false, 0, 0),
         {},
         {"Disc usage: Used: " + D + " / no medium" + WARN, true, 0, E + " estimated • capacity unknown", true},
         false},
        {"single, blank, empty project",
         single,
         &empty,
         medium("BD-R", true, false, 2 * e, 2 * e),
         {},
         {fmt::format("Disc usage: Used: 0 B of {} (image estimate {})", B(2 * e), B(estimate_project_image_bytes({}))),
          false, 0, "0 B estimated / " + B(2 * e), false},
         false},
        {"single, not blank",
         single,
         &project,
         appendable(300'000'000, 1),
         {},
         {"Disc usage: Selected " + D + " • inserted medium not blank", false, 0,
          "Inserted medium: " + B(700'000'000) + " • not blank • burn disabled", false},
         false},
        {"single, status unknown",
         single,
         &project,
         medium("CD-R", std::nullopt, std::nullopt, 0, 0),
         {},
         {"Disc usage: Selected " + D + " • inserted medium status unknown", false, 0,
          "Inserted medium: capacity unknown • status unknown • burn disabled", false},
         false},

        {"multi, no medium",
         multi,
         &project,
         std::nullopt,
         {},
         {"Disc usage: " + E + " estimated • no medium", false, 0, E + " estimated • no medium", false},
         false},
        {"multi, blank first session",
         multi,
         &project,
         medium("CD-R", true, false, 4 * e, 4 * e),
         {},
         multi_quarter,
         true},
        {"multi, family without true multisession",
         multi,
         &project,
         medium("DVD+RW", true, false, 4 * e, 4 * e),
         {},
         multi_quarter,
         false},
        {"multi, no write speed",
         multi,
         &project,
         medium("CD-R", true, false, 4 * e, 4 * e, {}),
         {},
         multi_quarter,
         false},
        {"multi, appendable: free bytes, sessions and the earlier tree",
         multi,
         &project,
         appendable(2 * with_tree, 2),
         earlier,
         {fmt::format("Multisession: {} estimated / {} writable • appendable • 2 existing session(s)", B(with_tree),
                      B(2 * with_tree)),
          false, 500, fmt::format("{} estimated / {} writable", B(with_tree), B(2 * with_tree)), false},
         true},
        {"multi, appendable without a session count, too full",
         multi,
         &project,
         appendable(e - 2048, std::nullopt),
         {},
         {fmt::format("Multisession: {} estimated / {} writable • appendable{}", E, B(e - 2048), WARN), true, 1000,
          fmt::format("{} estimated / {} writable", E, B(e - 2048)), true},
         false},
        {"multi, closed disc",
         multi,
         &project,
         medium("CD-R", false, false, 700'000'000, 0),
         {},
         {"Multisession: " + E + " estimated / capacity unknown writable • not appendable" + WARN, true, 0,
          E + " estimated / unknown writable", true},
         false},
    };
    // Each case also checks the selection line, which depends only on the project's file count and
    // total bytes, whatever the medium.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CapacitySummary summary = summarize(*c.project, c.mode, c.medium, c.existing);
        EXPECT_EQ(summary.fit_text, c.painted.fit_text);
        EXPECT_EQ(summary.fit_warning, c.painted.fit_warning);
        EXPECT_EQ(summary.bar_value, c.painted.bar_value);
        EXPECT_EQ(summary.bar_text, c.painted.bar_text);
        EXPECT_EQ(summary.bar_warning, c.painted.bar_warning);
        EXPECT_EQ(summary.ready, c.ready);
        EXPECT_EQ(summary.selection_text, fmt::format("Selected: {} file(s) • {}", c.project->file_count(),
                                                      format_bytes(c.project->total_bytes())));
        // PHOTOS on the default filesystem raises no label issue, so a non-empty list here would
        // mean the medium was reported as a label problem.
        EXPECT_TRUE(summary.problems.empty());
    }
}

// Expected rule: the ratio is truncated to whole per mille, any positive estimate shows at least
// 1, the value is capped at 1000, and a zero capacity gives 0. For example, 700,699,999 /
// 701,000,000 is 999.57…, which stays 999, and 699,999 / 700,000,000 is 0.99…, which is raised to
// 1. The last case would exceed the int64 range if the estimate were multiplied by 1000 directly.
TEST(CapacitySummaryTest, PerMilleIsTruncatedCappedAndNeverHidesAProject) {
    struct Case {
        std::int64_t estimate, capacity;
        int per_mille;
    };
    const Case cases[] = {
        {350'000'000, 700'000'000, 500},
        {699'999, 700'000'000, 1},  // below one per mille, still visible
        {1, 700'000'000, 1},
        {0, 700'000'000, 0},
        {700'699'999, 701'000'000, 999},  // truncated, not rounded up to full
        {700'000'001, 700'000'000, 1000},
        {5, 0, 0},
        {9'000'000'000'000'000'000, 9'100'000'000'000'000'000, 989},  // no overflow on the way
    };
    for (const auto& c : cases)
        EXPECT_EQ(capacity_per_mille(c.estimate, c.capacity), c.per_mille) << c.estimate << " / " << c.capacity;
}

TEST(CapacitySummaryTest, LabelIssuesBlockOnlyWhenBlocking) {
    const std::string forty(40, 'A');
    // The shared validator's first message for a 40-character label is taken as the expected note,
    // so the cases follow its wording.
    const std::string long_note = validate_label(forty).at(0).message;
    const PlainBuilder plain;
    // Judging by the expected lists, false marks a note and true marks a blocking problem.
    const PlainBuilder own_rules({{"builder note", false}, {"builder problem", true}});
    struct Case {
        std::string name;
        BurnMode mode;
        std::string label;
        const FilesystemBuilder* builder;
        bool session_builder = true;
        std::string filesystem = DEFAULT_FILESYSTEM;
        std::vector<std::string> problems;
        std::vector<std::string> notes;
    };
    // With a null builder, the builder is found by filesystem name, so the name "zfs" blocks as
    // unknown. In multisession mode, the session builder's rules replace own_rules: its issues
    // never appear.
    const Case cases[] = {
        {"40 characters: a note only",
         BurnMode::SINGLE_SESSION,
         forty,
         &plain,
         true,
         DEFAULT_FILESYSTEM,
         {},
         {long_note}},
        {"a slash blocks",
         BurnMode::SINGLE_SESSION,
         "A/B",
         &plain,
         true,
         DEFAULT_FILESYSTEM,
         {"Label must not contain '/'."},
         {}},
        {"shared issues first, problems before notes",
         BurnMode::SINGLE_SESSION,
         " A/B",
         &own_rules,
         true,
         DEFAULT_FILESYSTEM,
         {"Label must not contain '/'.", "builder problem"},
         {"Label has leading/trailing whitespace; it will be stripped.", "builder note"}},
        // The bridge image stores at most 32 characters: its own check blocks what the shared one only notes.
        {"40 characters on the real single-session builder",
         BurnMode::SINGLE_SESSION,
         forty,
         nullptr,
         true,
         DEFAULT_FILESYSTEM,
         {"Label is 40 characters. Kelvora v0.1 supports at most 32 (the label is stored unmodified; it is never "
          "silently truncated). Shorten it and try again."},
         {long_note}},
        {"an unregistered filesystem blocks",
         BurnMode::SINGLE_SESSION,
         "A",
         nullptr,
         true,
         "zfs",
         {"Unknown filesystem builder: 'zfs'"},
         {}},
        {"multisession uses the session builder's rules",
         BurnMode::MULTISESSION,
         forty,
         &own_rules,
         true,
         DEFAULT_FILESYSTEM,
         {"Multisession disc names are limited to 32 printable ASCII characters in this test version."},
         {long_note}},
        {"multisession without xorrisofs",
         BurnMode::MULTISESSION,
         "A",
         nullptr,
         false,
         DEFAULT_FILESYSTEM,
         {"The Multisession image builder is unavailable. See Expert details."},
         {}},
    };
    const Project project = project_of(3'000'000);
    const std::int64_t e = estimate_project_image_bytes(project.items);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SummaryInput input;
        input.project = &project;
        input.label_text = c.label;
        input.mode = c.mode;
        input.filesystem = c.filesystem;
        // A blank CD-R of 4*e always fits and is writable, so readiness here depends only on the
        // label problems.
        input.medium = medium("CD-R", true, false, 4 * e, 4 * e);
        input.builder = c.builder;
        // Captures c by reference; this holds because summarize_capacity is called within the same
        // loop pass.
        input.session_builder_available = [&] { return c.session_builder; };
        const CapacitySummary summary = summarize_capacity(input);
        EXPECT_EQ(summary.problems, c.problems);
        EXPECT_EQ(summary.notes, c.notes);
        // The hint is the problems followed by the notes, joined with single spaces.
        std::vector<std::string> hint = c.problems;
        hint.insert(hint.end(), c.notes.begin(), c.notes.end());
        EXPECT_EQ(summary.label_hint, join(hint, " "));
        EXPECT_EQ(summary.label_invalid, !c.problems.empty());
        EXPECT_EQ(summary.ready, c.problems.empty());
    }
}

// The first field is the readiness flag and the other five are gates. The button is enabled only
// when ready is true and every gate is false. The loop raises each gate alone to show that any
// single one disables the button.
TEST(CapacitySummaryTest, BurnButtonNeedsReadyAndNoGate) {
    EXPECT_TRUE(burn_button_enabled({true, false, false, false, false, false}));
    EXPECT_FALSE(burn_button_enabled({false, false, false, false, false, false}));
    for (int gate = 0; gate < 5; ++gate) {
        BurnGates gates{true, gate == 0, gate == 1, gate == 2, gate == 3, gate == 4};
        EXPECT_FALSE(burn_button_enabled(gates)) << gate;
    }
}

}  // namespace
}  // namespace kelvora
