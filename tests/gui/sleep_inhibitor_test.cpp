// Without a login manager on the system bus the inhibitor says so in the log and the work goes on.
#include "gui/sleep_inhibitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

TEST(SleepInhibitor, WithoutALoginManagerLogsAndGoesOn) {
    testing::TempDir dir;
    // The bus address is read once per process, at the first use of the system bus.
    const std::string address = "unix:path=" + (dir / "no-bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::vector<std::string> warnings;
    std::mutex mutex;
    int sink = add_log_sink([&](auto, LogLevel level, const std::string& logger, const std::string& message) {
        std::lock_guard lock(mutex);
        if (logger == "kelvora.gui" && level == LogLevel::WARNING) warnings.push_back(message);
    });
    auto inhibitor = login_manager_sleep_inhibitor();
    EXPECT_FALSE(inhibitor->acquire("Writing a disc"));
    EXPECT_FALSE(inhibitor->held());
    inhibitor->release();
    remove_log_sink(sink);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("the machine may sleep or shut down during this operation"));
}

}  // namespace
}  // namespace kelvora
