// Ending the window the orderly way when the system asks the process to end.
//
// A logout or a shutdown sends SIGTERM (a closed terminal SIGHUP, Ctrl+C SIGINT); left to their
// default these end the process at once, and fights waiting for the database would be lost. The
// handlers only write the signal's number to a pipe (nothing else is safe inside a handler); a
// QSocketNotifier reads it on the main thread and emits `requested`, which the window's start-up turns
// into closing the window: the same shutdown as the user's close. A second Ctrl+C while closing gets
// the default action, so a stuck shutdown can still be ended.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace tallywick::gui {

class SignalCloser : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for SIGTERM, SIGHUP and SIGINT; one object at a time. Elsewhere than on
    // POSIX systems it installs nothing.
    explicit SignalCloser(QObject* parent = nullptr);
    ~SignalCloser() override;

Q_SIGNALS:
    void requested(int signal_number);

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tallywick::gui
