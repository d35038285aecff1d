// SIGTERM and SIGHUP (logout, a hung-up terminal, a service manager) arrive in the event loop as a request
// to close the window in order, instead of ending the process in the middle of a write.
#pragma once

#include <QObject>
#include <csignal>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace kelvora {

class TerminationRelay : public QObject {
    Q_OBJECT
public:
    /// Routes the signals through a self-pipe; one relay per process (a second one fails to install).
    explicit TerminationRelay(std::initializer_list<int> handled = {SIGTERM, SIGHUP}, QObject* parent = nullptr);
    ~TerminationRelay() override;
    /// Whether the handlers are in place.
    bool installed() const { return notifier_ != nullptr; }

signals:
    /// On the interface thread, once per signal received.
    void requested(int signal);

private:
    void drain();

    std::vector<int> signals_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvora
