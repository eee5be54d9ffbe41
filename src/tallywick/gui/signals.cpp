#include "tallywick/gui/signals.h"

#include <QSocketNotifier>

#include "tallywick/common/log.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tallywick::gui {

#ifndef _WIN32
namespace {

int g_pipe[2] = {-1, -1};
constexpr int SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};

extern "C" void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Nothing to do when the pipe is full: a close is already on its way.
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

void restore_defaults() {
    for (const int number : SIGNALS) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
}

}  // namespace
#endif

SignalCloser::SignalCloser(QObject* parent) : QObject(parent) {
#ifndef _WIN32
    if (::pipe(g_pipe) != 0) {
        log::of<"gui.signals">()->error("could not make the signal pipe; ending signals will not close the window");
        return;
    }
    for (const int end : g_pipe) {
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        int last = 0;
        while (::read(g_pipe[0], &byte, 1) == 1) last = byte;
        if (last == 0) return;
        log::of<"gui.signals">()->info("signal {} received: closing the window", last);
        // Once the close is under way, a second Ctrl+C ends the process as it would have; a repeated
        // SIGTERM or SIGHUP (a logout may send both) leaves the shutdown to finish.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        Q_EMIT requested(last);
    });
    for (const int number : SIGNALS) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(number, &action, nullptr);
    }
#endif
}

SignalCloser::~SignalCloser() {
#ifndef _WIN32
    restore_defaults();
    delete notifier_;
    notifier_ = nullptr;
    for (int& end : g_pipe) {
        if (end >= 0) ::close(end);
        end = -1;
    }
#endif
}

}  // namespace tallywick::gui
