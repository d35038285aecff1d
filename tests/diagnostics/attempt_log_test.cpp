/*
 * Checks the log value formatting and the per-attempt log: a folder under the state directory
 * holding the main log, the command text and a raw output file. A fixture points KELVORA_HOME at a
 * temporary folder and turns off stderr logging, restoring both afterwards. The tests cover line
 * format and header, appending by several writers, reopening only inside the logs folder, raw
 * output handling, and cleanup of the staging image.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "core/app.h"
#include "core/log.h"
#include "diagnostics/attempt_log.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

/// Points the state directory at a private folder for one test.
class AttemptLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("KELVORA_HOME");
        // The previous value is kept so TearDown can restore it, or unset the variable if it was
        // absent.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("KELVORA_HOME", temp.path().c_str(), 1);
        // Keeps log lines out of the test output while these tests run.
        set_stderr_logging(false);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("KELVORA_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("KELVORA_HOME");
        set_stderr_logging(true);
    }

    // Splits on newlines; text after the last newline is not returned.
    std::vector<std::string> lines(const fs::path& file) {
        std::vector<std::string> out;
        std::string text = testing::read_all(file), line;
        for (char c : text) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }

    testing::TempDir temp;
    std::optional<std::string> saved_;
};

TEST(LogRepr, DebuggingForms) {
    // Strings use single quotes unless they contain only single quotes; a string with both kinds
    // keeps single quotes and escapes the inner one.
    const std::pair<LogValue, const char*> cases[] = {
        {std::monostate{}, "None"},
        {true, "True"},
        {std::int64_t{-42}, "-42"},
        {1.5, "1.5"},
        {3.0, "3.0"},
        {0.1, "0.1"},
        {std::string("CDROM"), "'CDROM'"},
        {std::string("it's"), "\"it's\""},
        {std::string("both ' and \""), "'both \\' and \"'"},
        {std::string("tab\tback\\slash\x01"), "'tab\\tback\\\\slash\\x01'"},
        {std::string("caf\xc3\xa9"), "'caf\xc3\xa9'"},
    };
    // Non-ASCII UTF-8 is kept as is, and 3.0 keeps its ".0".
    for (const auto& [value, expected] : cases) EXPECT_EQ(log_repr(value), expected);
    EXPECT_EQ(log_repr(std::optional<DriveInfo>()), "None");
    EXPECT_EQ(log_repr(std::optional<DriveInfo>(DriveInfo{"/dev/sr0", "ASUS"})),
              "DriveInfo(device='/dev/sr0', vendor='ASUS', model='', firmware='', bus='', serial='', removable=True, "
              "source='sysfs')");
    MediaInfo media{"/dev/sr0"};
    media.blank = true;
    media.supported_write_speeds = {4, 8};
    EXPECT_THAT(log_repr(media), HasSubstr("blank=True, appendable=None, sessions=None"));
    EXPECT_THAT(log_repr(media),
                HasSubstr("supported_write_speeds=[4, 8], current_write_speed=None, writable=False, notes=[]"));
}

TEST_F(AttemptLogTest, LinesHeaderAndCommand) {
    AttemptLog log("cli-burn");
    // The log folder sits under temp/kelvora/logs and is named after the attempt kind.
    EXPECT_EQ(log.dir().parent_path(), temp / "kelvora" / "logs");
    EXPECT_TRUE(log.dir().filename().string().starts_with("cli-burn-"));
    log.info("manifest created", {{"files", 3}, {"bytes", 3000}, {"fingerprint", "0123abcd4567ef89"}});
    log.warning("no medium", {{"device", std::nullopt}});
    MediaInfo media{"/dev/sr0"};
    log.write_header(DriveInfo{"/dev/sr0"}, media, "CDROM", "udf-bridge", std::nullopt, "cdrskin -v dev=/dev/sr0 -",
                     "cdrskin", 8);
    auto text = lines(log.log_path());
    ASSERT_GE(text.size(), 11u);
    // The timestamp takes 24 characters: 10 for the date, 1 space, 8 for the time, a comma and 3
    // milliseconds, then a space; that is why substr(24) is used below.
    std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    for (const auto& line : text) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // Levels are padded to eight columns ("INFO" plus four spaces), and the fields follow a bar as
    // key=value.
    EXPECT_EQ(text[0].substr(24), "INFO    manifest created | files=3 bytes=3000 fingerprint='0123abcd4567ef89'");
    // A null field value is written as None.
    EXPECT_EQ(text[1].substr(24), "WARNING no medium | device=None");
    // The header starts after the two lines already written.
    EXPECT_THAT(text[2], HasSubstr("INFO    attempt started | version='0.9.0b1' backend='cdrskin'"));
    EXPECT_THAT(text[3], HasSubstr("environment | system='Linux'"));
    EXPECT_THAT(text[4], HasSubstr("drive | value=\"DriveInfo(device='/dev/sr0'"));
    EXPECT_THAT(text[6], HasSubstr("volume_label | value='CDROM'"));
    EXPECT_THAT(text[8], HasSubstr("cdrskin_version | value='not available'"));
    EXPECT_THAT(text[9], HasSubstr("selected_speed_x | value=8"));
    EXPECT_THAT(text[10], HasSubstr("command | argv='cdrskin -v dev=/dev/sr0 -'"));
    // The command is also saved alone in command.txt with a trailing newline.
    EXPECT_EQ(testing::read_all(log.dir() / "command.txt"), "cdrskin -v dev=/dev/sr0 -\n");

    try {
        throw std::runtime_error("disc gone");
    } catch (...) {
        // Called inside the catch block, so the exception being handled is available to the log.
        log.exception("write failed", {{"stage", "write"}});
    }
    auto after = lines(log.log_path());
    // The error line is second to last, and the exception text comes after it.
    EXPECT_THAT(after[after.size() - 2], HasSubstr("ERROR   write failed"));
    EXPECT_THAT(after.back(), HasSubstr("disc gone"));
}

TEST_F(AttemptLogTest, ReopenedDirectoryAppendsOnce) {
    fs::path dir;
    {
        AttemptLog first;
        first.info("first");
        dir = first.dir();
        // A second writer on the same folder appends instead of truncating the file.
        AttemptLog second("burn", dir);  // both open on one directory
        second.info("retry");
        first.info("third");
    }
    AttemptLog later("burn", dir);
    later.info("later");
    auto text = lines(dir / "kelvora.log");
    // Four lines, each written once, in the order the calls were made.
    ASSERT_EQ(text.size(), 4u);
    EXPECT_THAT(text[0], HasSubstr("first"));
    EXPECT_THAT(text[1], HasSubstr("retry"));
    EXPECT_THAT(text[2], HasSubstr("third"));
    EXPECT_THAT(text[3], HasSubstr("later"));
}

TEST_F(AttemptLogTest, ARecordedDirectoryIsReopenedOnlyInsideTheLogsFolderWithoutLinks) {
    fs::path dir;
    {
        AttemptLog first("cli-burn");
        first.info("written");
        dir = first.dir();
    }
    // A recorded folder is reopened and appended to, after the line written first.
    AttemptLog::reopen_recorded(dir)->warning("discarded", {{"device", "/dev/sr0"}});
    auto text = lines(dir / ATTEMPT_LOG_FILE);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_THAT(text[1], HasSubstr("WARNING discarded | device='/dev/sr0'"));

    // A FIFO as the log is refused at once instead of blocking the command.
    const fs::path logs = dir.parent_path();
    fs::create_directories(logs / "cli-burn-fifo");
    ASSERT_EQ(::mkfifo((logs / "cli-burn-fifo" / ATTEMPT_LOG_FILE).c_str(), 0600), 0);
    // Refused with an error right away, not left waiting for a FIFO reader.
    EXPECT_THROW(AttemptLog::reopen_recorded(logs / "cli-burn-fifo"), std::system_error);

    // The logs folder itself replaced by a link to a look-alike.
    const fs::path look_alike = temp.mkdir("look-alike/logs") / dir.filename();
    fs::create_directories(look_alike);
    // The real logs folder is moved away and a link put in its place.
    fs::rename(logs, temp / "kelvora/real-logs");
    fs::create_directory_symlink(temp / "look-alike/logs", logs);
    EXPECT_THROW(AttemptLog::reopen_recorded(dir), std::system_error);
    // Nothing was written through the link.
    EXPECT_FALSE(fs::exists(look_alike / ATTEMPT_LOG_FILE));
}

TEST_F(AttemptLogTest, RawOutputIsFlushedPerLineAndSanitised) {
    AttemptLog log;
    log.open_raw();
    log.raw("Track 01: 10 of 100 MB written");
    // The line can be read before the raw file is closed.
    EXPECT_EQ(testing::read_all(log.raw_path()), "Track 01: 10 of 100 MB written\n");  // flushed at once
    log.raw("odd \xff bytes");
    log.close_raw();
    log.raw("after close reopens for appending");
    // The invalid byte is replaced by U+FFFD, and a raw write after close_raw appends to the same
    // file.
    EXPECT_EQ(testing::read_all(log.raw_path()),
              "Track 01: 10 of 100 MB written\nodd \xEF\xBF\xBD bytes\nafter close reopens for appending\n");
}

TEST_F(AttemptLogTest, CleanupRemovesOnlyTheStagingImageInsideTheLogsFolder) {
    AttemptLog log;
    for (const char* name : {"burn.iso", "source-manifest.jsonl", "command.txt", "cdrskin-raw.log"})
        temp.write(fs::relative(log.dir() / name, temp.path()).string(), "x");
    log.cleanup_on_success();
    EXPECT_FALSE(fs::exists(log.dir() / "burn.iso"));
    for (const char* name : {"source-manifest.jsonl", "command.txt", "cdrskin-raw.log", "kelvora.log"})
        EXPECT_TRUE(fs::exists(log.dir() / name)) << name;

    // A directory given explicitly elsewhere is never touched.
    auto elsewhere = temp.mkdir("elsewhere/attempt");
    temp.write("elsewhere/attempt/burn.iso", "keep");
    AttemptLog outside("burn", elsewhere);
    // The staging image in a folder outside the logs folder stays in place.
    outside.cleanup_staging_artifacts();
    EXPECT_TRUE(fs::exists(elsewhere / "burn.iso"));

    // A staging image that is a link is not followed or removed.
    AttemptLog linked;
    temp.write("target.iso", "data");
    fs::create_symlink(temp / "target.iso", linked.dir() / "burn.iso");
    linked.cleanup_staging_artifacts();
    // The linked-to file survives the cleanup.
    EXPECT_TRUE(fs::exists(temp / "target.iso"));
}

}  // namespace
}  // namespace kelvora
