/*
 * Implements both sleep inhibitors. The real one asks the login manager over the D-Bus system bus
 * for an Inhibit lock and keeps the file descriptor it returns; holding the descriptor keeps the
 * block in force, and dropping it ends the block. The fake one records each reason it is given and
 * counts releases, so callers can be tested without a bus.
 */
#include "gui/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include "core/log.h"

namespace kelvora {

namespace {

// Each Inhibit call waits at most 3000 ms, so with both attempts failing by timeout acquire can
// block the caller for about six seconds.
constexpr int BUS_TIMEOUT_MS = 3000;

class LoginManagerInhibitor : public SleepInhibitor {
public:
    bool acquire(const std::string& why) override {
        // A second acquire while the block is held returns true without sending another request.
        if (held()) return true;
        const Logger log = program_logger("gui");
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            log.warning("No system bus: the machine may sleep or shut down during this operation.");
            return false;
        }
        QString failure;
        // Blocking shutdown may need a privilege that blocking sleep does not.
        for (const char* what : {"sleep:shutdown", "sleep"}) {
            QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                               "org.freedesktop.login1.Manager", "Inhibit");
            // The arguments are, in order, what to block, who asks, why, and the mode.
            call << QString(what) << QString("Kelvora") << QString::fromStdString(why) << QString("block");
            QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, BUS_TIMEOUT_MS);
            // Both the reply and the descriptor inside it must be valid; the first attempt that is
            // granted wins, so "sleep" is tried only after "sleep:shutdown" fails.
            if (reply.isValid() && reply.value().isValid()) {
                fd_ = reply.value();
                log.info(std::string("Sleep inhibitor held (") + what + ").");
                return true;
            }
            // Each failure overwrites the last, so only the final attempt's message reaches the
            // log.
            failure = reply.error().message();
        }
        log.warning("No sleep inhibitor from the login manager (" + failure.toStdString() +
                    "): the machine may sleep or shut down during this operation.");
        return false;
    }

    void release() override {
        if (!held()) return;
        // Closing the descriptor is what ends the block.
        fd_ = QDBusUnixFileDescriptor();
        program_logger("gui").info("Sleep inhibitor released.");
    }

    // Held exactly while a valid descriptor is kept.
    bool held() const override { return fd_.isValid(); }

private:
    QDBusUnixFileDescriptor fd_;
};

}  // namespace

std::unique_ptr<SleepInhibitor> login_manager_sleep_inhibitor() { return std::make_unique<LoginManagerInhibitor>(); }

bool FakeSleepInhibitor::acquire(const std::string& why) {
    // A repeated acquire while held records no reason and returns true.
    if (held_) return true;
    reasons_.push_back(why);
    // The constructor's availability decides the result; an unavailable fake records the reason
    // but never holds.
    held_ = available_;
    return held_;
}

void FakeSleepInhibitor::release() {
    // Only the release of a held block is counted.
    if (!held_) return;
    held_ = false;
    ++releases_;
}

}  // namespace kelvora
