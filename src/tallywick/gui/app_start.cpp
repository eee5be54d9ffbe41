// The process around the window: its icon and task-bar identity, the refusal of a second instance,
// the forced exit when a shutdown hangs, the database opened (or asked for) before anything else, and
// the window's entry point.
#include <QApplication>
#include <QFileDialog>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSessionManager>

#include "tallywick/common/log.h"
#include "tallywick/gui/app.h"
#include "tallywick/gui/format.h"
#include "tallywick/gui/launch.h"
#include "tallywick/gui/signals.h"
#include "tallywick/gui/theme.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/instance.h"
#include "tallywick/shell/logging_setup.h"
#include "tallywick/shell/paths.h"
#include "tallywick/shell/process.h"
#include "tallywick/storage/damaged.h"

#ifdef _WIN32
#include <shobjidl.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tallywick::gui {

// Tries the icon file first; if there is none, or it will not load, draws a white bold T on a
// transparent square, so the caller gets an icon either way. QPixmap needs a running QApplication,
// which is why main() calls this only after making or finding one.
QIcon app_icon() {
    if (const auto file = paths::app_icon_path()) {
        QPixmap pixmap;
        if (pixmap.load(QString::fromStdString(file->string()))) return QIcon(pixmap);
        log::of<"gui.app">()->warn("the icon at {} would not load", file->string());
    }
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so the background has to be cleared before the
    // letter is drawn.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSize(34);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("T"));
    // The painter must let go of the image before it is copied into a pixmap.
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

// Gives the process an explicit identity by which Windows groups its task-bar buttons. Failure
// costs only a debug line, and on other systems the function does nothing.
void claim_taskbar_identity() {
#ifdef _WIN32
    if (FAILED(SetCurrentProcessExplicitAppUserModelID(L"Corvalen.Tallywick"))) {
        log::of<"gui.app">()->debug("could not set the task-bar identity");
    }
#endif
}

// Blocks until the box is closed. Its texts come from the catalogue and it is a widget, so the
// language and the QApplication must be set up first.
void refuse_second_instance() {
    QMessageBox box(QMessageBox::Warning, tx("instance.title"), tx("instance.text"), QMessageBox::NoButton, nullptr);
    box.setTextFormat(Qt::RichText);
    box.setInformativeText(tx("instance.detail"));
    box.addButton(tx("common.close"), QMessageBox::AcceptRole);
    box.exec();
}

void force_exit() {
    log::of<"gui.app">()->error("still running {} ms after the window closed \u2014 exiting the hard way", SHUTDOWN_GRACE_MS);
    // Neither TerminateProcess nor _exit runs destructors or exit handlers, so the line just
    // logged has to be flushed by hand.
    log::flush();
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 0);
#endif
    // Exit code 0 on both paths: whoever started the program sees an ordinary end, and only the
    // log tells of the hang.
    _exit(0);
}

// Loops until a store opens or the user gives up. A new file chosen, a damaged file moved aside
// and a cancelled file dialog all lead back to another attempt; null means the user quit, and
// main() then ends with code 1.
std::unique_ptr<storage::Store> open_store_or_ask(config::Settings& settings) {
    while (true) {
        // Worked out again on each pass, so a database chosen below is the one tried next.
        const std::filesystem::path path = settings.db_path().value_or(paths::default_db_path());
        std::string error;
        bool damaged = false;
        try {
            return std::make_unique<storage::Store>(path);
        } catch (const storage::SqliteError& e) {
            error = e.what();
            // Only these two codes count as damage. SQLITE_CANTOPEN, for example, leaves the flag
            // false, so the user gets the general failure text and no offer of a fresh database.
            damaged = e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The windowed build has no console: the user must see why nothing opens, and be able to act.
        log::of<"gui.app">()->critical("could not open the database {}: {}", path.string(), error);
        QMessageBox box(QMessageBox::Critical, tx("start.db_title"),
                        tx(damaged ? "start.db_damaged" : "start.db_failed", {{"path", path.string()}, {"error", error}}),
                        QMessageBox::NoButton, nullptr);
        // The path and the error go into the text as they are; plain text keeps a "<" in them from
        // being read as markup.
        box.setTextFormat(Qt::PlainText);
        auto* choose = box.addButton(tx("start.choose"), QMessageBox::ActionRole);
        // Only for a file that is there and damaged: a drive that is merely not mounted must never
        // get a fresh database in its place.
        QAbstractButton* fresh = damaged ? box.addButton(tx("start.fresh"), QMessageBox::DestructiveRole) : nullptr;
        auto* quit = box.addButton(tx("start.quit"), QMessageBox::RejectRole);
        box.setEscapeButton(quit);
        box.exec();
        if (box.clickedButton() == choose) {
            // A save dialog accepts a name that does not exist yet as well as an existing file.
            // The overwrite question is turned off because an existing file is to be opened, not
            // replaced.
            const QString file = QFileDialog::getSaveFileName(nullptr, tx("start.choose_title"),
                                                              QString::fromStdString(path.string()),
                                                              QStringLiteral("SQLite (*.db *.sqlite);;* (*)"),
                                                              nullptr, QFileDialog::DontConfirmOverwrite);
            if (file.isEmpty()) continue;
            // Changed on a copy, and taken over below even when saving fails: the choice then
            // holds for this run, but is not remembered for the next.
            config::Settings updated = settings;
            updated.database = file.toStdString();
            try {
                config::save(updated);
            } catch (const std::exception& e) {
                log::of<"gui.app">()->error("could not save the database chosen: {}", e.what());
            }
            settings = std::move(updated);
            continue;
        }
        // The null test matters: without damage there is no such button, and a null
        // clickedButton() would otherwise compare equal to it.
        if (fresh != nullptr && box.clickedButton() == fresh) {
            try {
                // Once the file is moved away its path is free, so the next pass opens the store
                // there anew. If the move fails, the next pass meets the same file and asks again.
                const auto aside = storage::move_damaged_aside(path);
                log::of<"gui.app">()->warn("the damaged database {} was moved aside as {}", path.string(), aside.string());
                QMessageBox::information(nullptr, tx("start.db_title"), tx("start.fresh_done", {{"path", aside.string()}}));
            } catch (const std::exception& e) {
                log::of<"gui.app">()->error("could not move the damaged database aside: {}", e.what());
                QMessageBox::critical(nullptr, tx("common.error_title"), tx("common.action_failed", {{"error", e.what()}}));
            }
            continue;
        }
        return nullptr;
    }
}

// The order matters: language and QApplication come first because the boxes need them, then the
// instance claim, so that a second process never opens the database, then store, service and
// window. Locals are destroyed in reverse, so the window goes before the service, the service
// before the store that it borrows, and a QApplication made here goes last. Returns 0 when another
// instance runs, 1 when no database was opened, else the event loop's code.
int main(int argc, char** argv, std::optional<config::Settings> settings, bool verbose) {
    // An unwritable log folder must not keep the window from opening: it logs to standard error and
    // the notice says so.
    logging_setup::configure_or_fall_back(verbose);
    logging_setup::install_crash_handlers();
    // Settings handed in by the caller are used as they are; the saved ones are read only when
    // none were given.
    if (!settings) settings = config::load();
    i18n::use(settings->language);

    // QApplication keeps a reference to argc and the argv pointer for its whole life, so the
    // copies are static and outlive it.
    static int app_argc = 0;
    static std::vector<std::string> arguments;
    static std::vector<char*> app_argv;
    std::unique_ptr<QApplication> own_app;
    // An application object that already exists is reused and left to its owner; own_app then
    // stays empty.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        arguments.assign(argv, argv + argc);
        app_argv.clear();
        for (auto& argument : arguments) app_argv.push_back(argument.data());
        // argv ends with a null pointer by convention; it is not counted in argc, so one argument
        // gives argc 1 and two entries.
        app_argv.push_back(nullptr);
        app_argc = argc;
        own_app = std::make_unique<QApplication>(app_argc, app_argv.data());
        app = own_app.get();
    }
    load_qt_translations(*app, i18n::current());
    QApplication::setApplicationName(QStringLiteral("Tallywick"));
    QApplication::setOrganizationName(QStringLiteral("Tallywick"));
    QApplication::setWindowIcon(app_icon());
    claim_taskbar_identity();
    theme::apply(*app);

    if (!instance::claim()) {
        log::of<"gui.app">()->warn("another Tallywick instance is already running; refusing to start");
        refuse_second_instance();
        return 0;
    }

    std::unique_ptr<storage::Store> store = open_store_or_ask(*settings);
    if (!store) {
        // The claim was taken above, so this early way out gives it back.
        instance::release();
        return 1;
    }
    service::TrackerService service(*store, settings->interface);
    service.start();

    MainWindow window(service, *settings, true);
    SignalCloser signals;
    QObject::connect(&signals, &SignalCloser::requested, &window, [&window](int number) { window.close_for_signal(number); });
    // Windows' end of session (and the X session manager's) asks the application to save its data:
    // the close that writes what waits.
    QObject::connect(app, &QGuiApplication::commitDataRequest, &window, [&window](QSessionManager&) { window.close_for_signal(-1); });
    window.note_start_up_problems();
    window.show();
    log::of<"gui.app">()->info("Tallywick {} started: pid {}, {}, window {}", TALLYWICK_VERSION, process::current_pid(),
                   process::executable().string(), window.isVisible() ? "shown" : "NOT VISIBLE");

    if (settings->autostart_capture) {
        // A capture that cannot start must not take the window down with it: the error is logged,
        // and the status is refreshed in both cases.
        try {
            service.start_capture();
        } catch (const std::exception& e) {
            log::of<"gui.app">()->error("autostart failed: {}", e.what());
        }
        window.refresh_status();
    }
    if (settings->check_for_updates) window.check_for_updates();
    return QApplication::exec();
}

}  // namespace tallywick::gui
