/*
 * Tests the xorrisofs-backed ISO builder in three ways. Some tests check label and image
 * validation with no tool at all. Others use a fake process runner that records each argv, its
 * options and its reply without running anything, so they can check the exact command line,
 * environment, working folder, failure texts and that the staging folder is removed on every path.
 * The rest run the installed xorrisofs, and are skipped when it is absent. They read the images
 * back through the project's own sector reader, isoinfo and xorriso, and compare the SHA-256 of
 * every file with its source.
 */
#include "filesystem/xorriso_iso_builder.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/sha256.h"
#include "core/text.h"
#include "discimage/sector_reader.h"
#include "filesystem/image_contents.h"
#include "support/fake_process_runner.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeProcessRunner;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDir;

// Issue texts the builder must produce word for word; the tests compare them with `EXPECT_EQ`, so
// a change of wording in the builder has to be made here too.
const std::string TOO_LONG =
    "Multisession disc names are limited to 32 printable ASCII characters in this test version.";
const std::string NOT_ASCII = "Multisession disc names must be printable ASCII in this test version.";
const std::string MISSING = "xorrisofs not found (install package 'xorriso')";

// What a failed build reported. Both strings stay empty when the build returns normally, so a test
// expecting a failure gets a mismatch instead of an escaped exception.
struct Failure {
    std::string message;
    std::string detail;
};

// Only `FilesystemBuildError` is caught; any other exception propagates out of the test body and
// fails the test.
Failure build_failure(const std::function<void()>& build) {
    try {
        build();
    } catch (const FilesystemBuildError& error) {
        return {error.message(), error.detail()};
    }
    return {};
}

// Asks the free `find_xorrisofs`, not a fake runner, so it reflects the real system and decides
// whether `XorrisoRealTool` tests run.
bool have_xorrisofs() { return find_xorrisofs().has_value(); }

// Runs a real command. A nonzero exit is recorded as a non-fatal failure that shows the argv and
// combined output, and stdout is still returned so later checks report what came back.
std::string tool_output(const std::vector<std::string>& argv) {
    auto run = run_capture(argv);
    EXPECT_EQ(run.returncode, 0) << argv_repr(argv) << "\n" << run.combined_output();
    return run.stdout;
}

// Names that start like our working folders, in `folder`.
std::vector<std::string> work_folders_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& name : testing::names_in(folder))
        if (starts_with(name, XORRISO_STAGING_PREFIX)) found.push_back(name);
    return found;
}

// A disc holding several sessions, as a drive shows it: sectors are absolute and the volume descriptors in use
// are those of the newest session.
class SessionView final : public discimage::SectorReader {
public:
    // `last_session_start` is the 2048-byte sector where the wanted session begins, and 0 for a
    // single-session image. The `ImageReader` takes its volume descriptors from there.
    SessionView(std::shared_ptr<const discimage::SectorReader> disc, std::uint32_t last_session_start)
        : disc_(std::move(disc)), start_(last_session_start) {}
    std::uint64_t size() const override { return disc_->size(); }
    std::uint32_t last_session_start() const override { return start_; }

protected:
    // Offsets pass through unchanged, because a later session's directory records point at
    // absolute sectors of the whole disc.
    void read_at(std::uint64_t offset, void* buffer, std::size_t length) const override {
        disc_->read(offset, buffer, length);
    }

private:
    std::shared_ptr<const discimage::SectorReader> disc_;
    std::uint32_t start_;
};

// "/" + disc path -> SHA-256 of every Rock Ridge file of the session starting at `session_start`.
std::map<std::string, std::string> rock_ridge_hashes(const fs::path& disc, std::uint32_t session_start = 0) {
    // Opening the same file with a different `session_start` shows the disc as it was after that
    // session.
    discimage::ImageReader image(std::make_shared<SessionView>(discimage::open_sector_reader(disc), session_start));
    std::map<std::string, std::string> hashes;
    for (const auto& [path, size] : list_name_space(image, discimage::NameSpace::ROCK_RIDGE)) {
        auto hash = sha256_image_file(image, discimage::NameSpace::ROCK_RIDGE, path);
        // A size mismatch would mean a short or overlong read of the file's extents, which a hash
        // alone could hide.
        EXPECT_EQ(hash.size, size) << path;
        hashes[path] = hash.sha256;
    }
    return hashes;
}

std::map<std::string, std::string> source_hashes(const Project& project) {
    std::map<std::string, std::string> hashes;
    // Keys get a leading "/" so they compare equal to the disc paths from `rock_ridge_hashes`. Two
    // items with one relpath would leave only the later hash.
    for (const auto& item : project.items) hashes["/" + item.relpath] = sha256_file(item.source);
    return hashes;
}

// The quoted paths a find of xorriso prints, quotes removed.
std::vector<std::string> xorriso_files(const std::vector<std::string>& argv) {
    std::vector<std::string> files;
    std::vector<std::string> lines;
    LineSplitter splitter;
    splitter.feed(tool_output(argv), lines);
    // Only lines quoted at both ends with at least one character between the quotes count as
    // paths; xorriso's other messages are dropped.
    for (const auto& line : lines)
        if (line.size() > 2 && line.front() == '\'' && line.back() == '\'')
            files.push_back(line.substr(1, line.size() - 2));
    return files;
}

// `programs` answers the lookup of "xorrisofs" and `replies` answers the version query. The
// project holds two files, whose disc paths become "src/a.txt" and "src/sub/b.txt".
class XorrisoFakeTool : public ::testing::Test {
public:
    void SetUp() override {
        runner.programs["xorrisofs"] = "/opt/tools/xorrisofs";
        // Padded with spaces and followed by a second line, to show that the version is the
        // trimmed first line only.
        runner.replies["-version"] = CapturedProcess{{}, 0, "  xorriso 1.5.4 : test  \nsecond line\n", ""};
        dir.write("src/a.txt", "alpha");
        dir.write("src/sub/b.txt", "beta");
        project.add_paths({dir / "src"});
    }

    TempDir dir;
    FakeProcessRunner runner;
    Project project;
};

TEST(XorrisoLabels, LimitsAndCharacters) {
    XorrisoIsoBuilder builder(std::string("/usr/bin/xorrisofs"));
    struct Case {
        std::string label;
        std::vector<std::string> issues;
    };
    // Trimming happens before counting: 32 letters pass even with surrounding blanks, while 33
    // fail. A tab inside the label counts as not printable. 33 letters followed by non-ASCII bytes
    // give both issues, length first. Blank and empty labels raise nothing, since the builder then
    // uses a default label ("CDROM", as later tests show).
    const std::vector<Case> cases = {
        {std::string(32, 'A'), {}},
        {"  " + std::string(32, 'A') + "\t", {}},
        {std::string(33, 'A'), {TOO_LONG}},
        {"\xC3\x84rger", {NOT_ASCII}},
        {"tab\tinside", {NOT_ASCII}},
        {std::string(33, 'a') + "\xC3\xA9", {TOO_LONG, NOT_ASCII}},
        {"   ", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& issue : builder.validate_label(c.label)) {
            // Every issue the builder reports here must block the build, not just warn.
            EXPECT_TRUE(issue.blocking) << c.label;
            got.push_back(issue.message);
        }
        EXPECT_EQ(got, c.issues) << c.label;
    }
}

TEST_F(XorrisoFakeTool, MissingToolIsReportedEverywhere) {
    runner.programs.clear();
    // Neither a configured path nor a lookup result, so every query has to report the tool as
    // missing.
    XorrisoIsoBuilder builder(std::nullopt, &runner);
    EXPECT_EQ(builder.find_xorrisofs(), std::nullopt);
    EXPECT_EQ(builder.available(), std::make_pair(false, MISSING));
    EXPECT_EQ(builder.describe(), "ISO9660 multisession [missing: " + MISSING + "]");
    EXPECT_EQ(builder.version(), "unavailable");
    // `binary()` has its own wording, distinct from the `MISSING` text that `build` reports.
    EXPECT_EQ(build_failure([&] { builder.binary(); }).message,
              "xorrisofs is unavailable. Install the xorriso package.");
    EXPECT_EQ(build_failure([&] { builder.build(project, "X", dir / "out/s.iso"); }).message, MISSING);
    // Availability is settled without running anything, and the refusal comes before the output
    // folder is created.
    EXPECT_THAT(runner.calls, IsEmpty());
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(XorrisoFakeTool, VersionFromTheFirstLineOfOutput) {
    XorrisoIsoBuilder found(std::nullopt, &runner);
    EXPECT_EQ(found.binary(), "/opt/tools/xorrisofs");
    EXPECT_EQ(found.version(), "xorriso 1.5.4 : test");
    EXPECT_EQ(found.available(), std::make_pair(true, std::string("xorriso 1.5.4 : test")));
    EXPECT_EQ(found.describe(), "ISO9660 + Rock Ridge + Joliet (xorriso 1.5.4 : test)");
    ASSERT_FALSE(runner.calls.empty());
    // The version query skips startup files with --no_rc and is bounded by a 15 s timeout.
    EXPECT_THAT(runner.calls[0].argv, ElementsAre("/opt/tools/xorrisofs", "--no_rc", "-version"));
    EXPECT_EQ(runner.calls[0].options.timeout_s, 15.0);

    // A configured path needs no lookup and is what runs.
    runner.programs.clear();
    runner.calls.clear();
    XorrisoIsoBuilder configured(std::string("/elsewhere/xorrisofs"), &runner);
    EXPECT_EQ(configured.binary(), "/elsewhere/xorrisofs");
    EXPECT_TRUE(configured.available().first);
    EXPECT_EQ(runner.calls.at(0).argv.at(0), "/elsewhere/xorrisofs");

    // Each reply yields "unknown": a nonzero exit, empty output, a first line that is blank (later
    // lines are not searched), and a negative return code.
    for (const auto& reply : {CapturedProcess{{}, 1, "xorriso 1.5.4\n", ""}, CapturedProcess{{}, 0, "", ""},
                              CapturedProcess{{}, 0, "\n\nlater\n", ""}, CapturedProcess{{}, -2, "", ""}}) {
        runner.replies["-version"] = reply;
        EXPECT_EQ(configured.version(), "unknown") << reply.returncode << " " << reply.stdout;
    }
}

TEST_F(XorrisoFakeTool, FollowUpArgumentsEnvironmentAndFolder) {
    runner.replies["*"] = CapturedProcess{{}, 0, "", ""};
    XorrisoIsoBuilder builder(std::nullopt, &runner);
    std::vector<BuildProgress> reports;
    // Its device must match the one passed to `build_append_session`, and its last two values
    // become the -C argument "0,123488" below.
    MultisessionState state{"/dev/sr0", 2, 0, 123488};
    // The fake tool succeeds without writing, so the build ends in the missing-output failure after the run.
    auto failure = build_failure([&] {
        builder.build_append_session(project, "  Backup 2 ", dir / "out/burn.iso", "/dev/sr0", state,
                                     [&](const BuildProgress& p) { reports.push_back(p); });
    });
    EXPECT_EQ(failure.message, "xorrisofs produced no usable image file.");

    ASSERT_EQ(runner.calls.size(), 2u);  // the availability check's version, then the session
    const auto& call = runner.calls[1];
    ASSERT_EQ(call.argv.size(), 18u);
    // The tree is <output folder>/<work folder>/tree, so staging happens next to the output file,
    // here under out/.
    const fs::path tree = call.argv.back();
    EXPECT_EQ(tree.filename(), "tree");
    EXPECT_EQ(tree.parent_path().parent_path(), dir / "out");
    EXPECT_THAT(tree.parent_path().filename().string(), StartsWith(".kelvora-xorriso-"));
    // Fixed options come first: Rock Ridge, Joliet with long and UTF-16 names, and -f. Then the
    // trimmed label, the import device with -M and -C, the absolute output, and last the staged
    // tree.
    EXPECT_EQ(call.argv,
              (std::vector<std::string>{"/opt/tools/xorrisofs", "--no_rc", "-iso-level", "3", "-r", "-J",
                                        "-joliet-long", "-joliet-utf16", "-f", "-V", "Backup 2", "-M", "/dev/sr0", "-C",
                                        "0,123488", "-o", (dir / "out/burn.iso").string(), tree.string()}));
    // Unlike the 15 s version query, the mastering run has no timeout.
    EXPECT_EQ(call.options.timeout_s, std::nullopt);
    EXPECT_EQ(call.options.cwd, tree);
    ASSERT_TRUE(call.options.env);
    // The environment is passed explicitly. MKISOFSRC points at /dev/null so no startup file is
    // read, and PATH is the test's own.
    EXPECT_EQ(call.options.env->at("MKISOFSRC"), "/dev/null");
    EXPECT_EQ(call.options.env->at("PATH"), std::getenv("PATH"));
    // The working folder is removed even though the build failed after the tool ran.
    EXPECT_THAT(work_folders_in(dir / "out"), IsEmpty());

    // One report per staged file with index, count and relpath, then a "(writing image)" report
    // with 0 bytes done out of the estimate. No final report follows, because the build failed.
    const std::int64_t estimate = builder.estimate_size(project);
    EXPECT_EQ(reports, (std::vector<BuildProgress>{
                           {1, 2, "src/a.txt"}, {2, 2, "src/sub/b.txt"}, {2, 2, "(writing image)", 0, estimate}}));

    // A first session has no import, and a relative output is made absolute for the tool in its tree.
    runner.calls.clear();
    // The process working directory changes so that "rel/first.iso" resolves against `dir`; it is
    // restored right after.
    const fs::path was = fs::current_path();
    fs::current_path(dir.path());
    build_failure([&] { builder.build(project, "", "rel/first.iso"); });
    fs::current_path(was);
    ASSERT_EQ(runner.calls.size(), 2u);
    const auto& first = runner.calls[1].argv;
    // Skipping the nine fixed arguments (program, --no_rc, -iso-level 3, -r, -J, -joliet-long,
    // -joliet-utf16, -f) and the tree leaves only -V and -o. There is no -M or -C, the blank label
    // became "CDROM", and the relative output path was made absolute.
    EXPECT_THAT(std::vector<std::string>(first.begin() + 9, first.end() - 1),
                ElementsAre("-V", "CDROM", "-o", (dir / "rel/first.iso").string()));
}

TEST_F(XorrisoFakeTool, ToolFailureCarriesItsOutput) {
    // Exit code 32 with the tool's message wrapped in blank lines on stderr.
    runner.replies["*"] = CapturedProcess{{}, 32, "", "\nxorriso : FAILURE : Cannot open -M device\n\n"};
    XorrisoIsoBuilder builder(std::nullopt, &runner);
    auto failure = build_failure([&] { builder.build(project, "X", dir / "s.iso"); });
    EXPECT_EQ(failure.message, "xorrisofs failed to create the session image.");
    // The detail is the stderr text with its surrounding blank lines trimmed.
    EXPECT_EQ(failure.detail, "xorriso : FAILURE : Cannot open -M device");
    EXPECT_THAT(work_folders_in(dir.path()), IsEmpty());
}

TEST_F(XorrisoFakeTool, RefusalsBeforeTheToolRuns) {
    XorrisoIsoBuilder builder(std::nullopt, &runner);
    // The state names /dev/sr1 while the build targets /dev/sr0.
    MultisessionState other{"/dev/sr1", 1, 0, 5000};
    EXPECT_EQ(
        build_failure([&] { builder.build_append_session(project, "X", dir / "s.iso", "/dev/sr0", other); }).message,
        "Multisession state belongs to a different optical device.");
    // The device mismatch is refused before even the version query runs.
    EXPECT_THAT(runner.calls, IsEmpty());
    EXPECT_EQ(build_failure([&] { builder.build(project, std::string(33, 'x'), dir / "s.iso"); }).message, TOO_LONG);
    EXPECT_EQ(build_failure([&] { builder.build(Project{}, "X", dir / "s.iso"); }).message,
              "Cannot build an image from an empty project.");
    // Label length and empty project are also refused without any process call.
    EXPECT_THAT(runner.calls, IsEmpty());

    // Unsafe disc paths, even after safe items were staged: nothing runs and no working folder stays.
    for (const std::string bad : {"../escape.txt", "sub/../../x", "/etc/passwd", "sub//b", "./a", "sub/.", "", "z/"}) {
        Project unsafe = project;
        // The unsafe item goes last, so the two safe items are staged before the check fails.
        unsafe.items.push_back(ProjectItem{dir / "src/a.txt", bad, 5, 0});
        EXPECT_EQ(build_failure([&] { builder.build(unsafe, "X", dir / "out/s.iso"); }).message,
                  "Unsafe target path in project: " + bad);
        EXPECT_THAT(work_folders_in(dir / "out"), IsEmpty()) << bad;
    }
    // Eight bad paths with one version query each: path checks come after the availability check,
    // unlike the refusals above.
    EXPECT_EQ(runner.calls.size(), 8u);  // only the availability checks
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

TEST_F(XorrisoFakeTool, StagingNeverWritesThroughASource) {
    // An item whose source became a folder, followed by an item below it: staging must neither link the
    // folder into the tree nor create anything inside it.
    dir.mkdir("now-a-folder");
    Project odd;
    // "a" is sourced from a directory and "a/b.txt" is placed below it. Staging "a" must fail,
    // rather than linking the directory and then writing b.txt into the real folder.
    odd.items = {ProjectItem{dir / "now-a-folder", "a", 0, 0}, ProjectItem{dir / "src/a.txt", "a/b.txt", 5, 0}};
    XorrisoIsoBuilder builder(std::nullopt, &runner);
    auto failure = build_failure([&] { builder.build(odd, "X", dir / "out/s.iso"); });
    EXPECT_EQ(failure.message, "Could not stage a for ISO mastering.");
    EXPECT_THAT(failure.detail, HasSubstr("not a regular file"));
    EXPECT_THAT(testing::names_in(dir / "now-a-folder"), IsEmpty());

    // The copy keeps the same source paths, so removing b.txt makes staging of that item fail.
    Project vanished = project;
    fs::remove(dir / "src/sub/b.txt");
    failure = build_failure([&] { builder.build(vanished, "X", dir / "out/s.iso"); });
    EXPECT_EQ(failure.message, "Could not stage src/sub/b.txt for ISO mastering.");
    // The detail carries the operating system's error text for the missing source.
    EXPECT_THAT(failure.detail, HasSubstr("No such file or directory"));
    EXPECT_THAT(work_folders_in(dir / "out"), IsEmpty());
}

TEST(XorrisoValidate, FirstProblemThatApplies) {
    TempDir dir;
    XorrisoIsoBuilder builder(std::string("/usr/bin/xorrisofs"));
    // Every info claims 4096 bytes, so these results come from the file on disk, not from the
    // `bytes` field.
    auto info = [&](const std::string& name) { return ImageInfo{dir / name, 4096, 2, XORRISO_BUILDER, "", "X"}; };
    dir.write("empty.iso", "");
    dir.write("odd.iso", std::string(2049, 'x'));
    dir.write("good.iso", std::string(4096, 'x'));
    EXPECT_THAT(builder.validate(info("absent.iso")), ElementsAre("image file missing"));
    EXPECT_THAT(builder.validate(info("empty.iso")), ElementsAre("image file is empty"));
    // 2049 bytes leaves a remainder of 1 after 2048-byte sectors.
    EXPECT_THAT(builder.validate(info("odd.iso")), ElementsAre("image size is not aligned to 2048-byte sectors"));
    EXPECT_THAT(builder.validate(info("good.iso")), IsEmpty());
}

class XorrisoRealTool : public ::testing::Test {
public:
    void SetUp() override {
        // Skipped rather than failed when xorrisofs is not installed; the default-constructed
        // builder then finds the tool itself.
        if (!have_xorrisofs()) GTEST_SKIP() << "xorrisofs not installed";
    }

    TempDir dir;
    XorrisoIsoBuilder builder;
};

TEST_F(XorrisoRealTool, FirstSessionReadsBackWithNamesSizesAndContent) {
    dir.write("src/readme.txt", "first session\n");
    dir.write("src/empty", "");
    // 300003 bytes spans many 2048-byte sectors, so extent reads across sector boundaries are
    // covered.
    dir.write("src/deep/er/blob.bin", std::string(300000, 'z') + "end");
    const std::string long_name = "a name longer than sixty-four characters so Joliet needs its long form.txt";
    dir.write("src/" + long_name, "long");
    dir.write("src/caf\xC3\xA9 \xE2\x82\xAC.txt", "unicode");
    Project project;
    project.add_paths({dir / "src"});
    // Captured so the test can show that staging leaves the sources untouched.
    auto before = fs::last_write_time(dir / "src/readme.txt");

    std::vector<BuildProgress> reports;
    auto image =
        builder.build(project, "   ", dir / "stage/burn.iso", [&](const BuildProgress& p) { reports.push_back(p); });

    EXPECT_EQ(image.path, dir / "stage/burn.iso");
    EXPECT_EQ(image.bytes, static_cast<std::int64_t>(fs::file_size(image.path)));
    // The division is exact, because `validate` below confirms the image is sector-aligned.
    EXPECT_EQ(image.blocks_2048, image.bytes / 2048);
    EXPECT_EQ(image.builder, "iso9660-xorriso");
    EXPECT_EQ(image.builder_version, builder.version());
    EXPECT_THAT(image.builder_version, HasSubstr("xorriso"));
    EXPECT_EQ(image.volume_label, "CDROM");
    EXPECT_THAT(builder.validate(image), IsEmpty());
    // The estimate must be an upper bound on the real image size.
    EXPECT_LE(image.bytes, builder.estimate_size(project));
    EXPECT_THAT(work_folders_in(dir / "stage"), IsEmpty());
    EXPECT_EQ(fs::last_write_time(dir / "src/readme.txt"), before);

    // One report per file (5 here), then a start-of-writing report and a final one.
    ASSERT_EQ(reports.size(), project.file_count() + 2);
    EXPECT_EQ(reports[0], (BuildProgress{1, 5, project.items[0].relpath}));
    EXPECT_EQ(reports[5], (BuildProgress{5, 5, "(writing image)", 0, builder.estimate_size(project)}));
    // The final report has bytes done equal to the total and its done flag set.
    EXPECT_EQ(reports[6], (BuildProgress{5, 5, "(writing image)", image.bytes, image.bytes, true}));

    // Our reader, Rock Ridge names with their content, and the Joliet tree with the same names.
    EXPECT_EQ(rock_ridge_hashes(image.path), source_hashes(project));
    auto opened = open_image_stream(image.path);
    EXPECT_EQ(opened.name_space, discimage::NameSpace::ROCK_RIDGE);
    // `list_name_space` yields paths with sizes, so the Joliet tree must match Rock Ridge in both
    // names and sizes.
    EXPECT_EQ(list_name_space(opened.image, discimage::NameSpace::JOLIET),
              list_name_space(opened.image, discimage::NameSpace::ROCK_RIDGE));

    // An independent reader.
    std::string listing = tool_output({"isoinfo", "-R", "-f", "-i", image.path.string()});
    for (const auto& item : project.items) EXPECT_THAT(listing, HasSubstr("/" + item.relpath + "\n"));
    EXPECT_THAT(tool_output({"isoinfo", "-d", "-i", image.path.string()}), HasSubstr("Volume id: CDROM\n"));
    // A third reader: xorriso extracts the whole tree, and the extracted files must hash the same
    // as the sources.
    tool_output({"xorriso", "-no_rc", "-osirrox", "on", "-indev", image.path.string(), "-extract", "/",
                 (dir / "extracted").string()});
    std::map<std::string, std::string> extracted;
    for (const auto& [path, file] : testing::files_under(dir / "extracted")) extracted[path] = sha256_file(file);
    EXPECT_EQ(extracted, source_hashes(project));
}

// The tool crashing on its way out must not fail a build once; crashing every time still does.
TEST_F(XorrisoRealTool, ACrashOfTheToolIsRetriedOnce) {
    dir.write("src/a.txt", "alpha");
    Project project;
    project.add_paths({dir / "src"});
    // The wrapper logs one line per run in `runs`. On any call other than the version query it
    // kills itself with SIGSEGV: once if crash-once exists (deleting it first), or every time if
    // crash-always exists. Otherwise it executes the real xorrisofs.
    const fs::path wrapper =
        dir.write("bin/xorrisofs",
                  fmt::format(R"(#!/bin/sh
echo run >> '{0}'
if [ "$1" != "-version" ] && [ -e '{1}' ]; then rm -f '{1}'; kill -SEGV $$; fi
if [ "$1" != "-version" ] && [ -e '{2}' ]; then kill -SEGV $$; fi
exec xorrisofs "$@"
)",
                              (dir / "runs").string(), (dir / "crash-once").string(), (dir / "crash-always").string()));
    fs::permissions(wrapper, fs::perms::owner_exec, fs::perm_options::add);
    XorrisoIsoBuilder wrapped(wrapper.string());
    const auto runs = [&] { return std::ranges::count(testing::read_all(dir / "runs"), '\n'); };

    dir.write("crash-once", "");
    // Runs the version query, one crashed run and a successful retry.
    auto image = wrapped.build(project, "X", dir / "stage/once.iso");
    EXPECT_EQ(rock_ridge_hashes(image.path), source_hashes(project));
    const auto after_once = runs();

    dir.write("crash-always", "");
    auto failure = build_failure([&] { wrapped.build(project, "X", dir / "stage/always.iso"); });
    EXPECT_EQ(failure.message, "xorrisofs failed to create the session image.");
    // Each build repeats the version query, so the failing build adds 1 + 2 runs.
    EXPECT_EQ(runs() - after_once, 3) << "a version check and two builds, no more";
    EXPECT_FALSE(fs::exists(dir / "stage/always.iso"));
}

TEST_F(XorrisoRealTool, FollowUpSessionAppendedAtTheNextWritableAddress) {
    dir.write("one/keep.txt", "from the first session\n");
    dir.write("one/docs/old.txt", std::string(9000, 'o'));
    dir.write("two/docs/new.txt", "second session file\n");
    dir.write("two/photos/p.jpg", std::string(70000, 'p'));
    Project first, second;
    first.add_paths({dir / "one"});
    second.add_paths({dir / "two"});
    auto session1 = builder.build(first, "FIRST", dir / "disc.iso");

    // The disc so far is the first session; the next session starts on the next 32-block boundary.
    const std::int64_t nwa = (session1.blocks_2048 + 31) / 32 * 32;
    const std::string disc = (dir / "disc.iso").string();
    // The image file stands in for the drive as -M device; the last session starts at 0 and the
    // next one at `nwa`.
    MultisessionState state{disc, 1, 0, nwa};
    auto session2 = builder.build_append_session(second, "SECOND", dir / "stage/burn.iso", disc, state);
    EXPECT_THAT(builder.validate(session2), IsEmpty());
    EXPECT_EQ(session2.volume_label, "SECOND");
    EXPECT_THAT(work_folders_in(dir / "stage"), IsEmpty());

    {
        // Opened for both reading and writing so the first session is not truncated. Closing the
        // streams at the end of the block flushes them before the disc is read.
        std::ofstream out(disc, std::ios::binary | std::ios::in | std::ios::out);
        std::ifstream in(session2.path, std::ios::binary);
        // The seek offset is in bytes: `nwa` sectors of 2048 each.
        out.seekp(nwa * 2048);
        out << in.rdbuf();
    }

    // The newest session holds every file of both sessions.
    auto expected = source_hashes(first);
    // Disc paths keep the folder names "one/" and "two/", so the two maps do not overlap.
    expected.merge(source_hashes(second));
    EXPECT_EQ(rock_ridge_hashes(disc, static_cast<std::uint32_t>(nwa)), expected);
    // Read from sector 0, the disc still shows only the first session, unchanged.
    EXPECT_EQ(rock_ridge_hashes(disc, 0), source_hashes(first));

    auto files = xorriso_files(
        {"xorriso", "-no_rc", "-load", "lba", std::to_string(nwa), "-indev", disc, "-find", "/", "-type", "f"});
    std::vector<std::string> paths;
    for (const auto& [path, hash] : expected) paths.push_back(path);
    // The map keys are already sorted, so only xorriso's listing needs sorting.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, paths);
    EXPECT_THAT(tool_output({"xorriso", "-no_rc", "-load", "lba", std::to_string(nwa), "-indev", disc, "-pvd_info"}),
                HasSubstr("Volume Id    : SECOND\n"));
}

}  // namespace
}  // namespace kelvora
