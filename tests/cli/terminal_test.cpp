// The status line drawn in place on a terminal and the log lines that must not land on its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/terminal.h"
#include "core/log.h"

namespace kelvora {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* LOGGED = "INFO    kelvora.terminal-test: manifest created\n";

void log_something() { program_logger("terminal-test").info("manifest created"); }

TEST(StatusLine, OnATerminalALogLineStepsInFrontOfTheLineDrawnInPlace) {
    std::ostringstream err, out;
    {
        StatusLine status(err, true, &out, true);
        status.update("Hashing sources  10.0%", true);
        log_something();
        const std::string erase = "\r" + std::string(22, ' ') + "\r";
        EXPECT_THAT(err.str(), StartsWith("\rHashing sources  10.0%" + erase));
        EXPECT_THAT(err.str(), EndsWith(LOGGED + std::string("Hashing sources  10.0%")));

        // The write's progress line on standard output, the same terminal: the status line is ended first,
        // and the progress line steps aside for a log line the same way.
        err.str("");
        status.progress(" 42.0% fifo 100%");
        log_something();
        EXPECT_EQ(out.str(), "\r 42.0% fifo 100%\r" + std::string(16, ' ') + "\r 42.0% fifo 100%");
        EXPECT_THAT(err.str(), StartsWith("\n"));
        EXPECT_THAT(err.str(), EndsWith(LOGGED));
        EXPECT_EQ(err.str().find("fifo"), std::string::npos);

        // A whole line ends the progress line; nothing is redrawn after it.
        err.str("");
        status.line("Verifying disc…");
        log_something();
        EXPECT_EQ(out.str(), "\r 42.0% fifo 100%\r" + std::string(16, ' ') + "\r 42.0% fifo 100%\n");
        EXPECT_THAT(err.str(), StartsWith("Verifying disc…\n"));
        EXPECT_THAT(err.str(), EndsWith(LOGGED));
    }
    // Gone with the status line: the log writes to standard error itself again.
    ::testing::internal::CaptureStderr();
    log_something();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), EndsWith(LOGGED));
}

TEST(StatusLine, NotOnATerminalNothingIsDrawnInPlaceOrRedrawn) {
    std::ostringstream err, out;
    StatusLine status(err, false, &out, false);
    status.update("Hashing sources  10.0%", true);
    status.progress(" 42.0% fifo 100%");
    ::testing::internal::CaptureStderr();
    log_something();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), EndsWith(LOGGED));
    status.progress(" 43.0% fifo 100%");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "\r 42.0% fifo 100%\r 43.0% fifo 100%");
}

}  // namespace
}  // namespace kelvora
