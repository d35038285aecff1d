// Frames recorded where exceptions are really thrown, reduced to module and line. The throwing functions
// live in this file, so most cases treat the tests folder as the program's tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "diagnostics/incident.h"

namespace kelvora {

void PrintTo(const StackFrame& frame, std::ostream* out) { *out << frame.component << ":" << frame.line; }

namespace {

const std::filesystem::path TEST_TREE = KELVORA_TEST_TREE;
const std::string HERE = "kelvora.diagnostics.thrown_trace_test";

int inner_line = 0;
int middle_line = 0;
int outer_line = 0;

// noipa and the barrier after each call keep every call a real call with a frame of its own (no inlining, no
// tail call), as code that is not this small has.
#define KEEP_FRAME() asm volatile("" ::: "memory")

[[gnu::noipa]] void inner() {
    inner_line = __LINE__ + 1;
    throw std::out_of_range("/home/user/secret.iso");
}

[[gnu::noipa]] void middle() {
    middle_line = __LINE__ + 1;
    inner();
    KEEP_FRAME();
}

[[gnu::noipa]] void outer() {
    outer_line = __LINE__ + 1;
    middle();
    KEEP_FRAME();
}

[[gnu::noipa]] void outer_rethrowing() {
    try {
        outer();
    } catch (const std::exception&) {
        throw;
    }
}

ExceptionEvidence evidence_of(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        return exception_evidence(std::current_exception(), std::nullopt, TEST_TREE);
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST(ThrownTrace, ThreeCallsDeepGiveTheirModulesAndLinesOutermostFirst) {
    std::exception_ptr error;
    const int call_line = __LINE__ + 2;
    try {
        outer();
    } catch (...) {
        error = std::current_exception();
    }
    const auto evidence = exception_evidence(error, std::nullopt, TEST_TREE);
    EXPECT_EQ(evidence.category, "std::out_of_range");
    EXPECT_EQ(evidence.component, HERE);
    const std::vector<StackFrame> expected = {
        {HERE, call_line}, {HERE, outer_line}, {HERE, middle_line}, {HERE, inner_line}};
    EXPECT_EQ(evidence.frames, expected);

    // Rethrowing the same exception keeps where it was first thrown.
    const auto rethrown = evidence_of([] { outer_rethrowing(); });
    ASSERT_GE(rethrown.frames.size(), 3u);
    EXPECT_EQ(rethrown.frames.back(), (StackFrame{HERE, inner_line}));
}

TEST(ThrownTrace, EvidenceCanBeBuiltOnAnotherThreadAfterTheCatch) {
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            outer();
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    const auto evidence = exception_evidence(error, std::nullopt, TEST_TREE);
    ASSERT_EQ(evidence.frames.size(), 4u);
    EXPECT_EQ(evidence.frames[1], (StackFrame{HERE, outer_line}));
    EXPECT_EQ(evidence.frames[3], (StackFrame{HERE, inner_line}));
}

TEST(ThrownTrace, ExceptionsThrownInsideTheRuntimeKeepTheProgramFramesThatCalledIt) {
    int call_line = 0;
    const auto evidence = evidence_of([&] {
        call_line = __LINE__ + 1;
        (void)std::filesystem::file_size("/nonexistent/kelvora/file");
        KEEP_FRAME();
    });
    EXPECT_EQ(evidence.category, "std::filesystem::filesystem_error");
    ASSERT_FALSE(evidence.frames.empty());
    EXPECT_EQ(evidence.frames.back(), (StackFrame{HERE, call_line}));
}

TEST(ThrownTrace, ProgramFramesAreNamedFromTheProgramTree) {
    std::exception_ptr error;
    try {
        IncidentRecorder recorder("not an operation");
    } catch (...) {
        error = std::current_exception();
    }
    const auto evidence = exception_evidence(error);
    EXPECT_EQ(evidence.category, "std::invalid_argument");
    EXPECT_EQ(evidence.component, "kelvora.diagnostics.incident");
    ASSERT_EQ(evidence.frames.size(), 1u) << "the test's own frames lie outside the program's tree";
    EXPECT_GT(evidence.frames[0].line, 1);
}

struct Counted {
    static inline int alive = 0;
    Counted() { ++alive; }
    Counted(const Counted&) { ++alive; }
    ~Counted() { --alive; }
};

TEST(ThrownTrace, ThrownObjectsAreStillDestroyedExactlyOnce) {
    try {
        throw Counted();
    } catch (const Counted&) {
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0);

    // Kept past its handler, it lives as long as the last pointer to it, and its site with it.
    std::exception_ptr kept;
    try {
        outer();
    } catch (...) {
        kept = std::current_exception();
    }
    std::exception_ptr copy = kept;
    kept = nullptr;
    EXPECT_TRUE(thrown_trace(copy));
    copy = nullptr;

    // A type without a destructor: the runtime is given none to call.
    try {
        throw 7;
    } catch (int) {
    }
}

TEST(ThrownTrace, NothingIsRecordedWhileCaptureIsOffOrForObjectsNeverThrown) {
    set_throw_capture(false);
    const auto off = evidence_of([] { outer(); });
    set_throw_capture(true);
    EXPECT_TRUE(off.frames.empty());
    EXPECT_EQ(off.component, "kelvora");
    EXPECT_FALSE(thrown_trace(std::make_exception_ptr(std::runtime_error("never thrown"))));
    EXPECT_FALSE(thrown_trace(nullptr));
}

}  // namespace
}  // namespace kelvora
