/*
 * Routes the handled signals into the event loop through a self-pipe. The handler only writes the
 * signal number as one byte, a socket notifier on the read end calls drain, and drain emits
 * requested once per byte. The pipe ends and the claim flag are process-wide and are held by one
 * relay at a time.
 */
#include "gui/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace kelvora {

namespace {

int pipe_fds[2] = {-1, -1};
std::atomic<bool> relay_taken{false};

extern "C" void relay_signal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    [[maybe_unused]] ssize_t written = ::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationRelay::TerminationRelay(std::initializer_list<int> handled, QObject* parent)
    : QObject(parent), signals_(handled) {
    // A second relay keeps notifier_ null, so installed() is false and its destructor does
    // nothing.
    if (relay_taken.exchange(true)) return;
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        relay_taken = false;
        return;
    }
    notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationRelay::drain);
    struct sigaction action {};
    action.sa_handler = relay_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : signals_) ::sigaction(signal, &action, nullptr);
}

TerminationRelay::~TerminationRelay() {
    if (!notifier_) return;
    struct sigaction action {};
    // Handlers are reset before the pipe closes, so a signal that arrives afterwards takes its
    // default action instead of writing to a closed descriptor.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : signals_) ::sigaction(signal, &action, nullptr);
    delete notifier_;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
    relay_taken = false;
}

void TerminationRelay::drain() {
    unsigned char bytes[64];
    ssize_t count = 0;
    // The read end is non-blocking, so the loop ends at -1 once the pipe is empty instead of
    // stalling the event loop.
    while ((count = ::read(pipe_fds[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < count; ++i) emit requested(bytes[i]);
}

}  // namespace kelvora
