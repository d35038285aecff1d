/*
 * Tests the filesystem builder layer. It covers the registry and default selection,
 * UdfImageBuilder's label rules and ISO alias generation, and full builds with their progress
 * reports and validate checks. It also covers extra files supplied from memory, and the errors for
 * bad labels, empty projects, changed sources, stops and names too long to store.
 * ImageProgressMonitor is driven by a ManualClock: each test advances the clock, then waits on
 * Reports until the monitor's thread delivers the next report. Built images are read back through
 * the image_contents functions and, in one test, through isoinfo.
 */
#include "filesystem/udf_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/sha256.h"
#include "filesystem/image_contents.h"
#include "support/source_changes.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact blocking message for a 33-character label, expected both from validate_label and from
// build.
const std::string TOO_LONG =
    "Label is 33 characters. Kelvora v0.1 supports at most 32 (the label is stored unmodified; it is never "
    "silently truncated). Shorten it and try again.";
const std::string NOT_ASCII =
    "v0.1 labels must be printable ASCII (file names on the disc may be any Unicode). Non-ASCII labels are "
    "rejected rather than mangled.";

Project project_of(const std::vector<fs::path>& paths) {
    Project project;
    project.add_paths(paths);
    return project;
}

// Returns the message of the FilesystemBuildError that build throws, and stores its detail when a
// pointer is given. Returns an empty string when the build succeeds; any other exception type
// passes through.
std::string build_error(UdfImageBuilder& builder, const Project& project, const std::string& label,
                        const fs::path& output, std::string* detail = nullptr) {
    try {
        builder.build(project, label, output);
    } catch (const FilesystemBuildError& error) {
        if (detail) *detail = error.detail();
        return error.message();
    }
    return "";
}

// Collects the command's whole standard output through popen; a failed popen gives an empty
// string, and the exit status is not checked.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    return out;
}

TEST(Registry, OneUdfBuilderAndTheDefaultSelection) {
    auto builders = list_builders();
    ASSERT_EQ(builders.size(), 1u);
    EXPECT_EQ(builders[0]->name(), "udf-bridge");
    EXPECT_EQ(get_builder()->name(), "udf-bridge");
    EXPECT_EQ(get_builder("")->name(), "udf-bridge");
    auto first = get_builder("udf-bridge");
    auto second = get_builder("udf-bridge");
    // Different pointers show that get_builder makes a new builder on each call instead of handing
    // out a shared one.
    EXPECT_NE(first.get(), second.get());
    try {
        get_builder("iso9660-xorriso");  // the session builder is created directly, never through the registry
        FAIL();
    } catch (const UnknownBuilderError& error) {
        EXPECT_STREQ(error.what(), "Unknown filesystem builder: 'iso9660-xorriso'");
    }

    // Without a name: the first available builder, else the first registered one.
    std::vector<std::pair<std::string, BuilderFactory>> registry = {
        {"a", [] { return std::make_unique<UdfImageBuilder>(false); }},
        {"b", [] { return std::make_unique<UdfImageBuilder>(false); }},
    };
    // Neither "a" nor "b" is available, so the first registered builder is returned; once an
    // available "c" is added, it is chosen instead.
    auto fallback = select_builder(registry, std::nullopt);
    EXPECT_FALSE(fallback->available().first);
    EXPECT_EQ(fallback->describe(),
              "UDF (UNAVAILABLE: The built-in ISO 9660/UDF image library is not usable in this build.)");
    registry.push_back({"c", [] { return std::make_unique<UdfImageBuilder>(true); }});
    EXPECT_TRUE(select_builder(registry, std::nullopt)->available().first);
}

TEST(UdfImageBuilder, DescribesItself) {
    UdfImageBuilder builder;
    EXPECT_EQ(builder.version(), "1.0");
    EXPECT_EQ(builder.available(),
              std::make_pair(true, std::string("discimage 1.0, UDF 2.60 bridge (ISO9660+RockRidge+UDF)")));
    EXPECT_EQ(builder.describe(), "UDF (discimage 1.0, UDF 2.60 bridge (ISO9660+RockRidge+UDF))");
    // A builder made with false reports "unavailable" as its version.
    EXPECT_EQ(UdfImageBuilder(false).version(), "unavailable");
}

TEST(UdfImageBuilder, LabelRules) {
    struct Case {
        std::string label;
        std::vector<std::string> messages;
    };
    // Surrounding white space is trimmed before the 32-character limit is applied, and only
    // printable ASCII is accepted. One label can fail both rules, with the length message listed
    // first. Empty and blank labels raise nothing here.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {std::string(32, 'L'), {}},
        {"  " + std::string(32, 'L') + "\t", {}},  // surrounding white space does not count
        {"Backup 2024 - \"photos\" & more!", {}},
        {std::string(33, 'L'), {TOO_LONG}},
        {"caf\xc3\xa9", {NOT_ASCII}},
        {"tab\tinside", {NOT_ASCII}},
        {std::string(32, 'L') + "\xc3\xa9", {TOO_LONG, NOT_ASCII}},  // 33 characters, not 34 bytes
    };
    UdfImageBuilder builder;
    for (const auto& c : cases) {
        std::vector<std::string> messages;
        for (const auto& issue : builder.validate_label(c.label)) {
            EXPECT_TRUE(issue.blocking);
            messages.push_back(issue.message);
        }
        EXPECT_EQ(messages, c.messages) << c.label;
    }
}

TEST(IsoAlias, WorkedExamplesAndCollisions) {
    struct Case {
        std::string name;
        bool directory;
        std::string alias;
    };
    // The name is split at its first dot and upper-cased, which can lengthen it, as STRASSE shows.
    // The stem keeps 8 characters, with each character that is not a d-character turned into "_".
    // The extension keeps 3 characters after such characters and further dots are dropped, so
    // archive.tar.gz gives TAR. A directory has no extension, so its dot becomes "_".
    const Case cases[] = {
        {"report.pdf", false, "REPORT.PDF"},
        {"README", false, "README"},
        {".bashrc", false, "_.BAS"},
        {"a.b.c", false, "A.BC"},
        {"archive.tar.gz", false, "ARCHIVE.TAR"},
        {"caf\xc3\xa9.txt", false, "CAF_.TXT"},
        {"stra\xc3\x9f"
         "e.txt",
         false, "STRASSE.TXT"},
        {"my.folder", true, "MY_FOLDE"},
        {"\xef\xac\x83"
         "x.txt",
         false, "FFIX.TXT"},            // ﬃ upper-cases to three letters
        {"x.\xc3\xa9z", false, "X.Z"},  // the extension drops what is not a d-character
        {"\xf0\x9f\x93\x80", false, "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_alias(c.name, {}, c.directory), c.alias) << c.name;

    std::set<std::string> used;
    std::vector<std::string> photos;
    // Each alias goes into used before the next call. A collision appends _N and shortens the stem
    // so the whole stays 8 characters: MY_PHO_1, and at ten MY_PH_10.
    for (int i = 0; i < 11; ++i) {
        photos.push_back(iso_alias("My Photo " + std::to_string(2024 + i) + ".jpeg", used, false));
        used.insert(photos.back());
    }
    EXPECT_EQ(photos[0], "MY_PHOTO.JPE");
    EXPECT_EQ(photos[1], "MY_PHO_1.JPE");
    EXPECT_EQ(photos[2], "MY_PHO_2.JPE");
    EXPECT_EQ(photos[10], "MY_PH_10.JPE");

    // Remembering where each stem's counter search stopped gives the same aliases as searching from 1.
    std::set<std::string> plain_used, memo_used;
    std::map<std::string, std::size_t> memo;
    // Mixes three prefixes, names with and without an extension (every fifth has none) and some
    // directories (every seventh). Both searches must agree on every name, and all 1500 aliases
    // must be distinct.
    for (int i = 0; i < 1500; ++i) {
        std::string name = (i % 3 == 0   ? "IMG_2024 "
                            : i % 3 == 1 ? "IMG_2024x"
                                         : "img_20") +
                           std::to_string(i) + (i % 5 ? ".jpg" : "");
        std::string plain = iso_alias(name, plain_used, i % 7 == 0);
        std::string remembered = iso_alias(name, memo_used, i % 7 == 0, &memo);
        ASSERT_EQ(plain, remembered) << name;
        plain_used.insert(plain);
        memo_used.insert(remembered);
    }
    EXPECT_EQ(plain_used.size(), 1500u);
    // Stems alike in the six characters a suffix leaves share one counter, so a folder of them is not searched
    // from _1 for every file.
    EXPECT_LE(memo.size(), 4u);
}

TEST(UdfImageBuilder, BuildsReportsProgressAndValidates) {
    testing::TempDir dir;
    // 40 files with sizes 0, 100 … 3900 bytes, plus three more, give the 43 items checked below.
    for (int i = 0; i < 40; ++i) dir.write("data/f" + std::to_string(i) + ".txt", std::string(100 * i, 'x'));
    dir.write("data/sub/\xce\xb1.bin", "alpha");
    dir.write("data/Data/inner.txt", "inner");
    // A file named DATA next to a folder named Data, whose ISO alias is also DATA, forces the
    // collision checked with isoinfo.
    dir.write("data/DATA", "file beside a directory of the same alias");
    Project project = project_of({dir / "data"});
    ASSERT_EQ(project.file_count(), 43u);

    std::mutex mutex;
    std::vector<BuildProgress> reports;
    UdfImageBuilder builder;
    fs::path output = dir / "staging" / "nested" / "burn.iso";  // parents are created
    // The receiver locks a mutex, so reports from more than one thread are appended one at a time;
    // the label's surrounding spaces are trimmed in the result.
    ImageInfo info = builder.build(project, "  My Disc  ", output, [&](const BuildProgress& p) {
        std::lock_guard lock(mutex);
        reports.push_back(p);
    });

    EXPECT_EQ(info.path, output);
    EXPECT_EQ(info.bytes, static_cast<std::int64_t>(fs::file_size(output)));
    // The block count is the byte size divided by 2048.
    EXPECT_EQ(info.blocks_2048, info.bytes / 2048);
    EXPECT_EQ(info.builder, "udf-bridge");
    EXPECT_EQ(info.builder_version, "1.0");
    EXPECT_EQ(info.volume_label, "My Disc");
    EXPECT_THAT(builder.validate(info), ::testing::IsEmpty());
    EXPECT_EQ(read_udf_label(output), "My Disc");
    ImageListing listing = list_udf_tree(output);
    ASSERT_EQ(listing.size(), project.file_count());
    for (const auto& item : project.items) EXPECT_EQ(listing.at("/" + item.relpath), item.size) << item.relpath;

    // Populate reports, one per file in disc path order, then the writing phase, then one final report.
    ASSERT_GE(reports.size(), project.file_count() + 2);
    for (std::size_t i = 0; i < project.file_count(); ++i) {
        EXPECT_EQ(reports[i], (BuildProgress{static_cast<std::int64_t>(i + 1), 43, project.items[i].relpath}));
    }
    EXPECT_EQ(reports[43], (BuildProgress{43, 43, "(writing image)", 0, builder.estimate_size(project)}));
    for (std::size_t i = 44; i + 1 < reports.size(); ++i) {
        EXPECT_FALSE(reports[i].complete);
        EXPECT_THAT(reports[i].current, StartsWith("("));
    }
    EXPECT_EQ(reports.back(), (BuildProgress{43, 43, "(writing image)", info.bytes, info.bytes, true}));

    // Plain ISO 9660 names: the directory Data and the file DATA get distinct aliases.
    std::string listing_text = command_output("isoinfo -l -i '" + output.string() + "'");
    EXPECT_THAT(listing_text, HasSubstr(" DATA "));
    EXPECT_THAT(listing_text, HasSubstr(" DATA_1.;1 "));
    // Building leaves the source file's content unchanged.
    EXPECT_EQ(testing::read_all(dir / "data" / "DATA"), "file beside a directory of the same alias");
}

// Collects a monitor's reports; the test waits for each one before it moves the clock on.
class Reports {
public:
    // The callback captures this, so a Reports object must outlive every monitor that holds its
    // receiver; each report wakes any waiter.
    BuildProgressCallback receiver() {
        return [this](const BuildProgress& p) {
            std::lock_guard lock(mutex_);
            reports_.push_back(p);
            arrived_.notify_all();
        };
    }
    /// Waits (in real time, bounded) until there are `count` reports and returns the last.
    BuildProgress wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The bound is ten real seconds, not clock time, so a monitor that never reports fails
        // with runtime_error instead of hanging the test.
        bool arrived = arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= count; });
        if (!arrived) throw std::runtime_error("no report " + std::to_string(count));
        return reports_.back();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<BuildProgress> reports_;
};

TEST(ImageProgressMonitor, ReportsGrowthCapsTheTotalAndSeesTheFinish) {
    testing::TempDir dir;
    fs::path image = dir.write("growing.iso", "");
    ManualClock clock;
    Reports reports;
    // Arguments used: the image to watch, an expected size of 1000 bytes and 7 files; the file
    // count appears as both the done and total file figures in every report.
    ImageProgressMonitor monitor(image, 1000, 7, reports.receiver(), clock);
    // One poll each time the clock reaches the next quarter second.
    auto poll = [&] {
        clock.advance(0.25);
        return reports.wait_for(reports.size() + 1);
    };
    dir.write("growing.iso", std::string(500, 'x'));
    EXPECT_EQ(poll(), (BuildProgress{7, 7, "(writing image)", 500, 1000, false}));
    // 990 is above 98 % of 1000 (980), so the total is no longer the estimate: it becomes 1011,
    // and at 995 below it becomes 1016.
    dir.write("growing.iso", std::string(990, 'x'));  // past 98 %: the total follows the file
    EXPECT_EQ(poll(), (BuildProgress{7, 7, "(writing image)", 990, 1011, false}));
    // Not finishing until the file has not grown for 1.5 s: five more polls still write, the sixth finishes.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(poll().current, "(writing image)") << i;
    EXPECT_EQ(poll(), (BuildProgress{7, 7, "(finishing image)", 990, 1011, false}));
    // Growth again starts the 1.5 s over.
    dir.write("growing.iso", std::string(995, 'x'));
    EXPECT_EQ(poll(), (BuildProgress{7, 7, "(writing image)", 995, 1016, false}));

    monitor.stop();
    const std::size_t at_stop = reports.size();
    // A whole second of clock time after stop brings no further report.
    clock.advance(1.0);
    EXPECT_EQ(reports.size(), at_stop);  // the thread has ended: nothing after stop
}

TEST(ImageProgressMonitor, SkipsPollsASlowReceiverMissed) {
    testing::TempDir dir;
    fs::path image = dir.write("x.iso", "x");
    ManualClock clock;
    Reports reports;
    ImageProgressMonitor monitor(image, 10, 1, reports.receiver(), clock);
    // The monitor makes one poll for the missed periods and counts the next from then, so a
    // further 0.25 s gives exactly the second report.
    clock.advance(1.0);  // four polls due at once: one poll, not a burst of four
    reports.wait_for(1);
    clock.advance(0.25);
    reports.wait_for(2);
    monitor.stop();
    EXPECT_EQ(reports.size(), 2u);
}

// A clock that notes any use after its owner said it is gone; it stays alive itself, so a late use is seen
// instead of being undefined.
class RetiringClock final : public Clock {
public:
    // The comma operator runs note before handing the call to the wrapped ManualClock.
    double monotonic_s() const override { return note(), clock.monotonic_s(); }
    std::chrono::system_clock::time_point wall_now() const override { return note(), clock.wall_now(); }
    void sleep_s(double seconds) const override { note(), clock.sleep_s(seconds); }
    bool wait_until_s(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, double deadline_s,
                      const std::function<bool()>& done) const override {
        note();
        return clock.wait_until_s(signal, lock, deadline_s, done);
    }
    void note() const {
        if (retired) used_after_retiring = true;
    }
    ManualClock clock;
    std::atomic<bool> retired{false};
    // Mutable, since note sets it from const methods; atomic, since the receiver's thread and the
    // test read and write these flags.
    mutable std::atomic<bool> used_after_retiring{false};
};

TEST(ImageProgressMonitor, StopGivesUpOnABlockedReceiverAfterASecond) {
    testing::TempDir dir;
    fs::path image = dir.write("x.iso", "x");
    // Everything the receiver touches is shared with it, since its thread is left to finish on its own.
    auto clock = std::make_shared<RetiringClock>();
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto returned = std::make_shared<std::promise<void>>();
    auto has_returned = std::make_shared<std::atomic<bool>>(false);
    {
        ImageProgressMonitor monitor(
            image, 10, 1,
            [entered, release, returned, has_returned](const BuildProgress&) {
                entered->set_value();
                release->get_future().wait();
                *has_returned = true;
                returned->set_value();
            },
            *clock);
        clock->clock.advance(0.25);
        // The clock moved one poll period, so the receiver is entered once and then blocks until
        // release is set.
        ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

        const double before = clock->clock.monotonic_s();
        // stop runs on another thread because it waits on the clock, and the clock only moves when
        // this thread advances it.
        auto stopping = std::async(std::launch::async, [&] { monitor.stop(); });
        while (stopping.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) clock->clock.advance(0.25);
        EXPECT_GE(clock->clock.monotonic_s() - before, 1.0);  // it waited its second of the clock's time
        EXPECT_FALSE(*has_returned);                          // and then left the receiver behind
    }
    // The monitor is gone, and with it the promise that its clock lives: the late receiver's thread must end
    // without another look at the clock.
    clock->retired = true;
    auto returned_future = returned->get_future();
    release->set_value();
    ASSERT_EQ(returned_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(clock->used_after_retiring);
}

// Files made in memory sit in both trees beside the sources, with their exact bytes, and in the progress count.
TEST(UdfImageBuilder, ExtrasAreAddedFromMemory) {
    testing::TempDir dir;
    dir.write("Docs/a.txt", "alpha");
    const std::vector<ExtraFile> extras{
        {"PROOF/big.txt", std::string(3 << 20, 'p')}, {"PROOF/empty", ""}, {"Docs/note.txt", "beside a source"}};
    UdfImageBuilder builder;
    std::int64_t last_total = 0;
    ImageInfo info = builder.build_with_extras(project_of({dir / "Docs"}), "X", dir / "out.iso", extras,
                                               [&](const BuildProgress& p) { last_total = p.files_total; });
    // The file total counts the one source file plus the three extras.
    EXPECT_EQ(last_total, 4);
    EXPECT_THAT(builder.validate(info), ::testing::IsEmpty());
    auto opened = open_image_stream(info.path);
    for (auto name_space : {discimage::NameSpace::UDF, discimage::NameSpace::ROCK_RIDGE}) {
        auto listing = list_name_space(opened.image, name_space);
        EXPECT_EQ(listing.size(), 4u);
        for (const auto& extra : extras)
            EXPECT_EQ(sha256_image_file(opened.image, name_space, "/" + extra.relpath).sha256,
                      sha256_hex(extra.content))
                << extra.relpath;
    }

    // A builder that knows nothing of extras refuses them rather than leaving them out.
    struct PlainBuilder : UdfImageBuilder {
        std::string name() const override { return "plain"; }
        // Calls the base FilesystemBuilder version instead of the UdfImageBuilder one; the base
        // throws with the builder's name in the message.
        ImageInfo build_with_extras(const Project& project, const std::string& label, const fs::path& output,
                                    const std::vector<ExtraFile>& more, const BuildProgressCallback& progress,
                                    const SourceReadControl& control) override {
            return FilesystemBuilder::build_with_extras(project, label, output, more, progress, control);
        }
    } plain;
    EXPECT_THROW(
        try {
            plain.build_with_extras(project_of({dir / "Docs"}), "X", dir / "plain.iso", extras, {}, {});
        } catch (const FilesystemBuildError& error) {
            EXPECT_EQ(error.message(), "The plain builder cannot add files of its own to an image.");
            // Rethrows after checking the message, so EXPECT_THROW still sees the
            // FilesystemBuildError.
            throw;
        },
        FilesystemBuildError);
    // The refusal comes before any output file is created.
    EXPECT_FALSE(fs::exists(dir / "plain.iso"));
}

TEST(UdfImageBuilder, BlankLabelBecomesCdrom) {
    testing::TempDir dir;
    dir.write("one.txt", "1");
    UdfImageBuilder builder;
    // Both an empty and an all-blank label produce the label CDROM, in the result and in the
    // image.
    for (std::string label : {"", "    "}) {
        ImageInfo info = builder.build(project_of({dir / "one.txt"}), label, dir / "out.iso");
        EXPECT_EQ(info.volume_label, "CDROM");
        EXPECT_EQ(read_udf_label(dir / "out.iso"), "CDROM");
        EXPECT_THAT(builder.validate(info), ::testing::IsEmpty());
    }
}

TEST(UdfImageBuilder, RefusalsAndFailures) {
    testing::TempDir dir;
    fs::path source = dir.write("src/a.txt", "a");
    Project project = project_of({dir / "src"});
    UdfImageBuilder builder;
    fs::path output = dir / "out" / "x.iso";

    // Label errors, an empty project and an unavailable builder are all refused before the
    // output's parent folder is created.
    EXPECT_EQ(build_error(builder, project, std::string(33, 'L'), output), TOO_LONG);
    EXPECT_EQ(build_error(builder, project, "\xc3\xa9t\xc3\xa9", output), NOT_ASCII);
    EXPECT_EQ(build_error(builder, Project{}, "L", output), "Cannot build an image from an empty project.");
    UdfImageBuilder unavailable(false);
    EXPECT_EQ(build_error(unavailable, project, "L", output),
              "The built-in ISO 9660/UDF image library is not usable in this build.");
    EXPECT_FALSE(fs::exists(output.parent_path()));  // refused before anything was written

    std::string detail = "unset";
    // The source is removed after the project scanned it. The message names its relative path and
    // the kind of change, and the detail is set to an empty string.
    fs::remove(source);
    EXPECT_EQ(build_error(builder, project, "L", output, &detail),
              "src/a.txt changed since it was scanned (file disappeared)");
    EXPECT_EQ(detail, "");

    // The output may not be one of the sources.
    dir.write("src/a.txt", "a");
    // Using a source as the output gives the generic failure message, with the reason in the
    // detail, and the source keeps its content.
    EXPECT_EQ(build_error(builder, project, "L", source, &detail), "Failed to create the UDF image.");
    EXPECT_THAT(detail, HasSubstr("is one of the source files"));
    EXPECT_EQ(testing::read_all(source), "a");
}

TEST(UdfImageBuilder, ASourceThatChangesWhileTheImageIsWrittenIsNamed) {
    for (const auto& expected : testing::changes_while_b_is_read()) {
        SCOPED_TRACE(expected.change.name);
        testing::TempDir dir;
        fs::path big = testing::make_changing_sources(dir);
        SourceReadControl control;
        // change_once applies this case's change at a between-reads callback. The build must fail
        // with SOURCE_CHANGED and the exact text the case expects.
        control.between_reads = testing::change_once(big, expected.change.apply);
        try {
            UdfImageBuilder().build(project_of({dir / "P"}), "L", dir / "x.iso", {}, control);
            ADD_FAILURE() << "built";
        } catch (const FilesystemBuildError& error) {
            EXPECT_EQ(error.code(), ErrorCode::SOURCE_CHANGED);
            EXPECT_EQ(error.full_text(), expected.error);
        }
    }
}

TEST(UdfImageBuilder, AStopEndsTheBuildAndRemovesThePartialImage) {
    testing::TempDir dir;
    dir.write("P/a.bin", std::string(3 * testing::MIB, 'a'));
    dir.write("P/b.bin", std::string(3 * testing::MIB, 'b'));
    Project project = project_of({dir / "P"});
    SourceReadControl control;
    bool reading = false;
    // The first between-reads call sets the flag, so every stop check after it asks for a stop.
    // The build is cancelled part way through reading two 3 MiB files, and the partial image must
    // not remain.
    control.between_reads = [&reading](const fs::path&, std::int64_t) { reading = true; };
    control.stop = [&reading] { return reading; };
    try {
        UdfImageBuilder().build(project, "L", dir / "x.iso", {}, control);
        ADD_FAILURE() << "built";
    } catch (const FilesystemBuildError& error) {
        EXPECT_EQ(error.code(), ErrorCode::CANCELLED);
        EXPECT_EQ(error.full_text(), "The image build was cancelled.");
    }
    EXPECT_FALSE(fs::exists(dir / "x.iso"));
}

TEST(UdfImageBuilder, ATreeItCannotStoreIsRefusedWithoutReadingASource) {
    // Sources that do not exist: the check must not look at them.
    auto item = [](const std::string& relpath) { return ProjectItem{"/nonexistent/source", relpath, 1, 1}; };
    Project storable;
    storable.items = {item("P/a.txt"), item("P/sub/b.txt")};
    EXPECT_NO_THROW(UdfImageBuilder().check_tree(storable));

    const std::string name(255, 'n');
    // The same 255-byte name is tried as a file name and as a folder on the path. The message
    // counts it as 256 bytes as a UDF file identifier and names which kind of entry was added.
    for (const auto& [relpath, added] : {std::pair{"P/" + name, "file"}, std::pair{"P/" + name + "/b.txt", "folder"}}) {
        Project unstorable = storable;
        unstorable.items.push_back(item(relpath));
        try {
            UdfImageBuilder().check_tree(unstorable);
            ADD_FAILURE() << "accepted";
        } catch (const FilesystemBuildError& error) {
            EXPECT_EQ(error.code(), ErrorCode::IMAGE_BUILD_FAILED);
            EXPECT_EQ(error.full_text(), fmt::format("Failed to create the UDF image. Failed to add {} to image: P/{}: "
                                                     "name too long for UDF (256 bytes as a file identifier, at most "
                                                     "255): {}",
                                                     added, name, name));
        }
    }
}

TEST(UdfImageBuilder, ValidationProblems) {
    testing::TempDir dir;
    dir.write("a.txt", "a");
    UdfImageBuilder builder;
    // A valid image labelled RIGHT; each case below copies its ImageInfo and changes one thing,
    // and each must yield exactly one problem.
    ImageInfo info = builder.build(project_of({dir / "a.txt"}), "RIGHT", dir / "good.iso");

    ImageInfo missing = info;
    missing.path = dir / "nope.iso";
    EXPECT_THAT(builder.validate(missing), ElementsAre("image file missing"));
    ImageInfo empty = info;
    empty.path = dir.write("empty.iso", "");
    empty.bytes = 0;
    EXPECT_THAT(builder.validate(empty), ElementsAre("image file is empty"));
    ImageInfo garbage = info;
    // A megabyte of filler is long enough to read but holds no UDF bridge structures; only the
    // start of the parse error's text is fixed.
    garbage.path = dir.write("garbage.iso", std::string(1 << 20, 'g'));
    auto problems = builder.validate(garbage);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0], StartsWith("image could not be parsed as UDF bridge: "));
    ImageInfo relabelled = info;
    relabelled.volume_label = "WRONG";
    EXPECT_THAT(builder.validate(relabelled),
                ElementsAre("volume label mismatch: image has 'RIGHT', expected 'WRONG'"));
}

}  // namespace
}  // namespace kelvora
