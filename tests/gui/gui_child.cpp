// Opens the window as the program's start-up does, answering every box it shows: the title of each
// box goes to standard output, then its first button is pressed. The tests run it as a second
// instance, which must be refused without opening anything. With TW_GUI_CHILD_CLOSE_AFTER_MS set,
// the window is closed that long after the event loop starts, as a user would close it.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "tallywick/gui/app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || box->buttons().isEmpty()) return;
        std::printf("box: %s\n", box->windowTitle().toStdString().c_str());
        std::fflush(stdout);
        box->buttons().first()->click();
    });
    answer.start();
    if (const char* after = std::getenv("TW_GUI_CHILD_CLOSE_AFTER_MS")) {
        QTimer::singleShot(std::atoi(after), [] { QApplication::closeAllWindows(); });
    }
    return tallywick::gui::main(argc, argv);
}
