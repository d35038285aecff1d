// Which failures the program expects and which are faults worth a problem report, and how one is described.
#include "workflows/failures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ios>
#include <new>
#include <stdexcept>
#include <system_error>

#include "core/models.h"
#include "core/scanner.h"
#include "core/sha256.h"
#include "filesystem/builder.h"
#include "net/https.h"
#include "verify/pending_store.h"
#include "verify/recovery.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Returns whatever the callable throws, including non-class values such as an int, as an
// exception_ptr, or nullptr if the callable returns normally.
template <typename Throw>
std::exception_ptr thrown(Throw raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(FailureClasses, OnlyWhatNothingExpectedIsAnIncident) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool expected;
    };
    // Classification cannot follow the standard base classes alone. std::invalid_argument is
    // expected although std::logic_error is not, and the system, file system and stream errors are
    // expected while a plain std::runtime_error is not. A BurnError is expected for any code
    // except UNKNOWN, and a ScanError is expected with or without a code.
    const Case cases[] = {
        {"I/O error", std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "read")), true},
        {"file system error",
         std::make_exception_ptr(fs::filesystem_error("open", std::make_error_code(std::errc::permission_denied))),
         true},
        {"stream failure", std::make_exception_ptr(std::ios_base::failure("read")), true},
        {"network time-out", std::make_exception_ptr(TimeoutFailure("timed out")), true},
        {"recovery time-out", std::make_exception_ptr(RecoveryTimeout()), true},
        {"deferred recovery", std::make_exception_ptr(RecoveryDeferred()), true},
        {"stopped hashing", std::make_exception_ptr(HashingStopped("cancelled")), true},
        {"invalid value", std::make_exception_ptr(std::invalid_argument("bad")), true},
        {"damaged pending state", std::make_exception_ptr(PendingVerificationError("damaged")), true},
        {"scan error", std::make_exception_ptr(ScanError(ErrorCode::UNREADABLE_SOURCE, "unreadable")), true},
        {"scan error without a code", std::make_exception_ptr(ScanError("badformat", "not a project")), true},
        {"our error with a code", std::make_exception_ptr(BurnError(ErrorCode::CANCELLED, "Cancelled.")), true},
        {"our error without one", std::make_exception_ptr(BurnError(ErrorCode::UNKNOWN, "what?")), false},
        {"build failure", std::make_exception_ptr(FilesystemBuildError("no room")), true},
        {"logic error", std::make_exception_ptr(std::logic_error("bug")), false},
        {"plain runtime error", std::make_exception_ptr(std::runtime_error("bug")), false},
        {"out of memory", std::make_exception_ptr(std::bad_alloc()), false},
        {"not an exception class", thrown([] { throw 42; }), false},
        {"nothing", nullptr, false},
    };
    // The case name is streamed into each failure so the failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(is_expected_failure(c.error), c.expected) << c.name;
}

TEST(FailureClasses, TheMessageAndTheTraceNameTheFailure) {
    const auto error = std::make_exception_ptr(std::logic_error("the bug"));
    // The message is the exception's text, and the trace begins with the exception's type name.
    EXPECT_EQ(failure_message(error), "the bug");
    EXPECT_THAT(failure_trace(error), ::testing::StartsWith("std::logic_error"));
    // A thrown value that is not an exception has no text, so the fixed "Unknown failure." is
    // used.
    EXPECT_EQ(failure_message(thrown([] { throw 42; })), "Unknown failure.");
}

}  // namespace
}  // namespace kelvora
