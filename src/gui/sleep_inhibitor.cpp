#include "gui/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include "core/log.h"

namespace kelvora {

namespace {

constexpr int BUS_TIMEOUT_MS = 3000;

class LoginManagerInhibitor : public SleepInhibitor {
public:
    bool acquire(const std::string& why) override {
        if (held()) return true;
        const Logger log = program_logger("gui");
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            log.warning("No system bus: the machine may sleep or shut down during this operation.");
            return false;
        }
        QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               bus);
        if (!manager.isValid()) {
            log.warning("No login manager: the machine may sleep or shut down during this operation.");
            return false;
        }
        manager.setTimeout(BUS_TIMEOUT_MS);
        QString failure;
        // Blocking shutdown may need a privilege that blocking sleep does not.
        for (const char* what : {"sleep:shutdown", "sleep"}) {
            QDBusReply<QDBusUnixFileDescriptor> reply = manager.call("Inhibit", QString(what), QString("Kelvora"),
                                                                     QString::fromStdString(why), QString("block"));
            if (reply.isValid() && reply.value().isValid()) {
                fd_ = reply.value();
                log.info(std::string("Sleep inhibitor held (") + what + ").");
                return true;
            }
            failure = reply.error().message();
        }
        log.warning("The login manager refused a sleep inhibitor (" + failure.toStdString() +
                    "): the machine may sleep or shut down during this operation.");
        return false;
    }

    void release() override {
        if (!held()) return;
        // Closing the descriptor is what ends the block.
        fd_ = QDBusUnixFileDescriptor();
        program_logger("gui").info("Sleep inhibitor released.");
    }

    bool held() const override { return fd_.isValid(); }

private:
    QDBusUnixFileDescriptor fd_;
};

}  // namespace

std::unique_ptr<SleepInhibitor> login_manager_sleep_inhibitor() { return std::make_unique<LoginManagerInhibitor>(); }

bool FakeSleepInhibitor::acquire(const std::string& why) {
    if (held_) return true;
    reasons_.push_back(why);
    held_ = available_;
    return held_;
}

void FakeSleepInhibitor::release() {
    if (!held_) return;
    held_ = false;
    ++releases_;
}

}  // namespace kelvora
