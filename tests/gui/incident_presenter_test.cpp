// The incident presenter: one presentation however many threads fail at once, failures while presenting or
// closing only logged, unsafe incidents quarantined and closed in order, and the event dispatch's catch.
#include "gui/incident_presenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QEvent>
#include <QTest>
#include <barrier>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "gui/problem_reporter.h"

namespace kelvora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the lines of one logger.
class LogLines {
public:
    // Registers a sink that keeps only messages whose logger name matches, and turns stderr
    // logging off for the object's lifetime; the destructor removes the sink and turns stderr
    // logging back on, not to whatever it was before.
    explicit LogLines(std::string logger) {
        // The first test offers failures from two threads at once, so the sink may run on several
        // threads; the append is taken under the mutex for that reason.
        id_ = add_log_sink([this, logger](auto, LogLevel, const std::string& name, const std::string& message) {
            if (name != logger) return;
            std::lock_guard lock(mutex_);
            lines_.push_back(message);
        });
        set_stderr_logging(false);
    }
    ~LogLines() {
        remove_log_sink(id_);
        set_stderr_logging(true);
    }
    // Returns a copy taken under the lock, so a test can inspect it while the sink may still be
    // appending.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Handle from add_log_sink; the destructor needs it to remove exactly this sink.
    int id_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Replaces the presenter's dialog factory so that each presentation records its incident and
// yields a parentless QDialog the test can accept or reject; `presented.size()` counts how many
// reporters were actually opened.
class PresenterFixture : public ::testing::Test {
protected:
    PresenterFixture() {
        presenter.set_dialog_factory([this](const Incident& incident, QWidget*) {
            presented.push_back(incident);
            auto* dialog = new QDialog;
            dialogs.push_back(dialog);
            return dialog;
        });
    }
    // Dialogs are held as QPointer so any already destroyed are skipped; the DeferredDelete events
    // are flushed here because no event loop runs between tests to carry out the deleteLater
    // calls.
    ~PresenterFixture() override {
        for (auto& dialog : dialogs)
            if (dialog) dialog->deleteLater();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Throws and catches so that Incident::unexpected gets a live std::current_exception() of
    // category std::runtime_error, with operation "application".
    static Incident failure(const char* what) {
        try {
            throw std::runtime_error(what);
        } catch (...) {
            return Incident::unexpected(std::current_exception(), "application");
        }
    }

    // Declared before the presenter, so the sink is installed before the presenter exists and
    // removed only after it is destroyed.
    LogLines log{"kelvora.incident"};
    IncidentPresenter presenter;
    std::vector<Incident> presented;
    std::vector<QPointer<QDialog>> dialogs;
};

// The barrier releases both threads together so their offers overlap; the presenter must open one
// reporter yet log one line per failure.
TEST_F(PresenterFixture, TwoThreadsFailingTogetherGiveTwoLogLinesAndOneReporter) {
    std::barrier start(2);
    auto fail = [&] {
        start.arrive_and_wait();
        presenter.offer(failure("boom"), true);
    };
    std::thread first(fail), second(fail);
    first.join();
    second.join();
    // Presentation happens on the event loop, not inside offer, so nothing is presented until
    // events are processed here.
    QCoreApplication::processEvents();
    EXPECT_EQ(presented.size(), 1u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("Incident evidence: {\"operation\": \"application\", \"error_code\": "
                                     "\"UNEXPECTED_EXCEPTION\", \"exception\": {\"category\": \"std::runtime_error\""));
}

// The unclean incident is offered as safe and opens the one reporter; a failure raised while it is
// open only adds a log line and opens nothing.
TEST_F(PresenterFixture, AFailureWhilePresentingIsLoggedOnlyAndASafeReportLetsTheNextThrough) {
    presenter.offer(Incident::unclean(), false);
    QCoreApplication::processEvents();
    ASSERT_EQ(presented.size(), 1u);
    presenter.offer(failure("inside the reporter"), true);
    QCoreApplication::processEvents();
    EXPECT_EQ(presented.size(), 1u);
    EXPECT_EQ(log.lines().size(), 2u);

    // Rejecting the safe reporter clears both pending and closing, which is what lets the "later"
    // failure open a second reporter.
    dialogs[0]->reject();
    EXPECT_FALSE(presenter.pending());
    EXPECT_FALSE(presenter.closing());
    presenter.offer(failure("later"), false);
    QCoreApplication::processEvents();
    EXPECT_EQ(presented.size(), 2u);
}

// The host supplies the window, a quarantine step, a reporter opener and a close-when-idle step;
// `calls` records their order, which must be quarantine, then open, and close_when_idle only once
// the reporter is dismissed.
TEST_F(PresenterFixture, AnUnsafeIncidentQuarantinesAndClosesInOrderWhenTheReporterCloses) {
    QWidget window;
    std::vector<std::string> calls;
    QPointer<QDialog> reporter;
    presenter.set_host({&window, [&] { calls.push_back("quarantine"); },
                        [&](const Incident&) {
                            calls.push_back("open");
                            reporter = new QDialog(&window);
                            return reporter.data();
                        },
                        [&] { calls.push_back("close_when_idle"); }});
    presenter.offer(failure("boom"), true);
    EXPECT_TRUE(calls.empty());  // presentation waits for the event loop
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (std::vector<std::string>{"quarantine", "open"}));
    // close_when_idle is called synchronously by the reporter's rejection: the next check needs no
    // event processing.
    reporter->reject();
    EXPECT_EQ(calls, (std::vector<std::string>{"quarantine", "open", "close_when_idle"}));
    EXPECT_TRUE(presenter.closing());
    // Closing is terminal: later failures reach the log only.
    presenter.offer(failure("late"), true);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.size(), 3u);
    // Two lines: the evidence of "boom" and of "late"; the late one opens no reporter and calls no
    // host step.
    EXPECT_EQ(log.lines().size(), 2u);
}

// After shutdown, installed() is null again and an offer only writes its one log line.
TEST_F(PresenterFixture, AFailureDuringShutdownIsLoggedOnly) {
    presenter.install();
    presenter.shutdown();
    presenter.offer(failure("quitting"), true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(presented.empty());
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(IncidentPresenter::installed(), nullptr);
}

// A factory that throws leaves the failure logged with PROBLEM_REPORTER_UNAVAILABLE as the second
// line; the unsafe incident still puts the presenter into closing, and pending stays true because
// no reporter was ever closed to clear it.
TEST_F(PresenterFixture, AReporterThatCannotBeShownIsLoggedAndAnUnsafeOneStillCloses) {
    presenter.set_dialog_factory([](const Incident&, QWidget*) -> QDialog* { throw std::runtime_error("no"); });
    presenter.offer(failure("boom"), true);
    QCoreApplication::processEvents();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "PROBLEM_REPORTER_UNAVAILABLE");
    EXPECT_TRUE(presenter.closing());
    EXPECT_TRUE(presenter.pending());
}

// Throws from event() for QEvent::User only; every other event goes to QObject as usual.
class Throwing : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) throw std::logic_error("handler failed");
        return QObject::event(event);
    }
};

// The first processEvents delivers the posted event, whose exception the application catches and
// hands to the presenter; the second runs the presentation the presenter queued. The presenter is
// detached before the assertions so that an early ASSERT return cannot leave the application
// pointing at the fixture's presenter.
TEST_F(PresenterFixture, AnExceptionOutOfAnEventHandlerReachesThePresenterAsUnsafe) {
    auto* app = qobject_cast<KelvoraApplication*>(QCoreApplication::instance());
    ASSERT_TRUE(app);
    app->set_presenter(&presenter);
    Throwing target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    app->set_presenter(nullptr);
    ASSERT_EQ(presented.size(), 1u);
    ASSERT_TRUE(presented[0].exception);
    EXPECT_EQ(presented[0].exception->category, "std::logic_error");
    EXPECT_EQ(presented[0].operation, "application");
}

// The throwing object is a child of a DiagnosticDialog and is deleted with it; a failure coming
// from inside a reporter must not open another one, only reach the log.
TEST_F(PresenterFixture, AFailureInsideTheReporterIsLoggedOnly) {
    auto* app = qobject_cast<KelvoraApplication*>(QCoreApplication::instance());
    ASSERT_TRUE(app);
    app->set_presenter(&presenter);
    DiagnosticDialog reporter;
    auto* target = new Throwing;
    target->setParent(&reporter);
    QCoreApplication::postEvent(target, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    app->set_presenter(nullptr);
    EXPECT_TRUE(presented.empty());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("std::logic_error"));
}

TEST(IncidentEvidenceLine, WritesTheMembersInOrderWithAsciiEscapes) {
    Incident incident = Incident::manual();
    EXPECT_EQ(incident_evidence_line(incident), R"({"operation": "manual", "error_code": "NONE", "exception": null})");
    incident.operation = "write";
    incident.exception = ExceptionEvidence{"OSError", "kelvora.engine.é", {{"kelvora.engine.a", 12}, {"kelvora.b", 3}}};
    EXPECT_EQ(incident_evidence_line(incident),
              R"({"operation": "write", "error_code": "NONE", "exception": {"category": "OSError", )"
              R"("component": "kelvora.engine.\u00e9", "frames": [{"component": "kelvora.engine.a", "line": 12}, )"
              R"({"component": "kelvora.b", "line": 3}]}})");
}

}  // namespace
}  // namespace kelvora::testing
