// The window on a small screen and in the user's language: every control of the header and the
// session row inside a 1024 x 700 window in each language, a first size that fits the screen, Qt's own
// texts translated, and exports proposed in the documents folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTranslator>
#include <filesystem>

#include "gui_support.h"
#include "sample_fights.h"
#include "scoped_env.h"
#include "tallywick/gui/launch.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {
namespace {

using test::on_next_modal;

// Puts French back, the tests' language, whatever happens.
struct Language {
    explicit Language(const char* code) { i18n::use(code); }
    ~Language() { i18n::use("fr"); }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;
};

class LaptopTest : public test::WindowTest, public ::testing::WithParamInterface<const char*> {};
class WindowOnLaptop : public test::WindowTest {};

// The header's and the session row's controls: every button and combo box of the window outside the
// tabs and the notices.
std::vector<QWidget*> top_controls(MainWindow& window) {
    std::vector<QWidget*> out;
    for (auto* widget : window.findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(widget) == nullptr && qobject_cast<QComboBox*>(widget) == nullptr) continue;
        if (window.tabs()->isAncestorOf(widget) || window.capture_notice()->isAncestorOf(widget)) continue;
        if (!widget->isVisibleTo(&window) || widget->window() != &window) continue;
        out.push_back(widget);
    }
    return out;
}

TEST_P(LaptopTest, EveryControlOfTheHeaderAndSessionRowIsInsideA1024By700Window) {
    const Language language(GetParam());
    // Two long sessions' names and a long pack pill, as a busy evening has them.
    store_->start_session("Donjon du Comte Harebourg, deuxième essai");
    auto& window = open();
    window.packs_pill()->set_state(false, QStringLiteral("Plus de combats payés : Zéphyrin, Aldebaran, Ìnès"));
    window.packs_pill()->show();
    window.install_button()->show();
    EXPECT_LE(window.minimumSizeHint().width(), 1024);
    EXPECT_LE(window.minimumSizeHint().height(), 700);
    window.resize(1024, 700);
    TW_TRY_VERIFY(window.size() == QSize(1024, 700));
    QApplication::processEvents();
    const auto controls = top_controls(window);
    ASSERT_GE(controls.size(), 9U) << "capture, menu, install, picker, three session buttons, two exports";
    for (QWidget* control : controls) {
        const QRect where(control->mapTo(&window, QPoint(0, 0)), control->size());
        EXPECT_TRUE(window.rect().contains(where)) << GetParam() << ": " << control->metaObject()->className() << " '"
                                                   << (qobject_cast<QAbstractButton*>(control)
                                                           ? qobject_cast<QAbstractButton*>(control)->text().toStdString()
                                                           : std::string())
                                                   << "' at " << where.x() << "," << where.y() << " " << where.width()
                                                   << "x" << where.height();
    }
    // The tabs keep most of the height.
    EXPECT_GT(window.tabs()->height(), 450);
}

INSTANTIATE_TEST_SUITE_P(Languages, LaptopTest, ::testing::Values("fr", "en", "es"));

TEST(WindowSize, TheFirstSizeShrinksToTheScreen) {
    EXPECT_EQ(initial_size(std::nullopt), QSize(INITIAL_WIDTH, INITIAL_HEIGHT));
    EXPECT_EQ(initial_size(QSize(1920, 1040)), QSize(1180, 780));
    // A 1366 x 768 laptop less a 40-pixel task bar: the window and its title bar fit.
    EXPECT_EQ(initial_size(QSize(1366, 728)), QSize(1180, 728 - FRAME_ALLOWANCE.height()));
    EXPECT_EQ(initial_size(QSize(1024, 700)), QSize(1024 - FRAME_ALLOWANCE.width(), 700 - FRAME_ALLOWANCE.height()));
}

TEST_F(WindowOnLaptop, TheWindowOpensAtTheSizeItsScreenAllows) {
    auto& window = open();
    ASSERT_NE(window.screen(), nullptr);
    const QSize expected = initial_size(window.screen()->availableGeometry().size()).expandedTo(window.minimumSize());
    EXPECT_EQ(window.size(), expected);
}

TEST_F(WindowOnLaptop, ExportsProposeTheDocumentsFolderOrHome) {
    const test::ScopedEnv home("HOME", dir_.path().string());
    const test::ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    const QString home_dir = QString::fromStdString(dir_.path().string());
    // No documents folder: the home folder.
    EXPECT_EQ(proposed_export_path("tallywick-bilan.csv"), QDir(home_dir).filePath("tallywick-bilan.csv"));
    std::filesystem::create_directories(dir_.path() / "Documents");
    const QString documents = QDir(home_dir).filePath("Documents");
    EXPECT_EQ(proposed_export_path("tallywick-bilan.csv"), QDir(documents).filePath("tallywick-bilan.csv"));

    // The save dialog of each export proposes it, with the file name it always had.
    auto& window = open();
    for (const auto& [name, action] : {std::pair<const char*, void (MainWindow::*)()>{"tallywick-bilan.csv", &MainWindow::export_ledger},
                                       std::pair<const char*, void (MainWindow::*)()>{"tallywick-totaux.csv", &MainWindow::export_totals}}) {
        QString proposed;
        on_next_modal<QFileDialog>([&proposed](QFileDialog* dialog) {
            proposed = dialog->selectedFiles().value(0);
            dialog->reject();
        });
        (window.*action)();
        EXPECT_EQ(QFileInfo(proposed).absoluteFilePath(), QFileInfo(QDir(documents).filePath(name)).absoluteFilePath());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "Documents")) << "cancelled: nothing written";
}

// Qt's standard buttons and dialogs speak the interface language once its translations are loaded.
TEST(QtTranslations, StandardButtonsSpeakTheInterfaceLanguage) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const auto& [language, cancel] : {std::pair<const char*, const char*>{"fr", "Annuler"}, {"es", "Cancelar"}}) {
        if (!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("qtbase_%1.qm").arg(language)))) {
            GTEST_SKIP() << "qtbase_" << language << ".qm is not in " << folder.toStdString()
                         << " (Debian's qt6-translations-l10n, installed by scripts/setup)";
        }
        QDialogButtonBox english(QDialogButtonBox::Cancel);
        ASSERT_EQ(english.button(QDialogButtonBox::Cancel)->text(), "Cancel") << "no translation before";
        QTranslator* translator = load_qt_translations(*qApp, language);
        ASSERT_NE(translator, nullptr) << language;
        QDialogButtonBox box(QDialogButtonBox::Cancel);
        EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8(cancel)) << language;
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    EXPECT_EQ(load_qt_translations(*qApp, "en"), nullptr) << "Qt's own language";
}

}  // namespace
}  // namespace tallywick::gui
