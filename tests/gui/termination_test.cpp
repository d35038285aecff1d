// SIGTERM and SIGHUP arrive in the event loop as requests, instead of ending the process.
#include "gui/termination.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <csignal>

namespace kelvora {
namespace {

TEST(TerminationRelay, DeliversEachSignalToTheEventLoopAndOnlyOneRelayInstalls) {
    TerminationRelay relay;
    ASSERT_TRUE(relay.installed());
    TerminationRelay second;
    EXPECT_FALSE(second.installed());
    QSignalSpy requests(&relay, &TerminationRelay::requested);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    for (int i = 0; i < 50 && requests.count() < 2; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(requests.count(), 2);
    EXPECT_EQ(requests[0][0].toInt(), SIGTERM);
    EXPECT_EQ(requests[1][0].toInt(), SIGHUP);
}

}  // namespace
}  // namespace kelvora
