/*
 * Runs the update, uninstall and start-up checks of the main window against a local HTTP server
 * that offers a made-up release. A test publishes a manifest with serve_release, gives the window
 * an Updater whose outward steps are replaced, and sets up answers for the modal boxes before
 * triggering a check. The check reads the manifest, the offer is answered, the build is downloaded
 * from the same server and the install step records its bytes. Manifest and request count are
 * shared with the server's threads, hence the mutex and the atomic. The last test starts a real
 * child process instead.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCryptographicHash>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextDocument>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "gui_support.h"
#include "tallywick/gui/dialogs/update.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/paths.h"
#include "tallywick_test/http_peer.h"

namespace tallywick::gui {
namespace {

namespace fs = std::filesystem;
using test::on_next_modal;
using test::ScopedEnv;

QString t(std::string_view key, i18n::Fields fields = {}) { return qs(i18n::t(key, fields)); }

// This is 4206649 bytes, a little over 4 MiB, so a label shows the total as "4.0" and the last
// piece of the download is a partial one.
constexpr std::size_t BUILD_SIZE = 4 * 1048576 + 12345;
// At this size a build takes 65 pieces. With a pause of 40 ms before each, the slow download lasts
// at least 2.6 seconds, long enough to look at the dialog and press Cancel.
constexpr std::size_t SLOW_PIECE = 65536;

// What a message box showed.
struct Box {
    QString title;
    QString text;
    QString informative;
    QStringList buttons;
};

// Binary mode keeps line-end conversion from changing the bytes. A file that cannot be opened
// gives an empty string, which then fails the comparison with the build.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What a label or tool tip shows: its text as it is, or rendered when it is taken as rich text.
QString shown(const QString& text, Qt::TextFormat format) {
    // This is the rule a QLabel follows: automatic format counts as rich text only if the text
    // looks like it. Plain text is returned untouched, tags included.
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    // toPlainText would turn the catalogue's non-breaking spaces into plain ones.
    return document.toRawText();
}
QString shown(const QLabel* label) { return shown(label->text(), label->textFormat()); }

// The progress labels for the amounts a download reports: a multiple of its 256 KiB pieces.
QStringList quarter_labels(std::string_view key, const std::string& total) {
    QStringList labels;
    // Quarters of a mebibyte are 256 KiB, so 6 stands for 1.5. Sixteen cover the 4 MiB and the
    // seventeenth leaves room for the partial piece at the end.
    for (int quarters = 1; quarters <= 17; ++quarters) {
        labels << t(key, {{"done", QString::number(quarters / 4.0, 'f', 1).toStdString()}, {"total", total}});
    }
    return labels;
}

// Holds the local server, the release it offers and a record of what the window did with it. Each
// test starts with version 99.0.0 on offer, newer than the program, with a matching digest.
class UpdateFlowTest : public test::WindowTest {
protected:
    void SetUp() override {
        // TMPDIR already points to this folder, but nothing has created it yet.
        fs::create_directories(temp_dir_);
        // The pattern repeats every 251 bytes, which does not divide the piece sizes, so a lost or
        // swapped piece changes the content. The byte at offset 65536 is 175, for instance, while
        // the one at offset 0 is 0.
        for (std::size_t i = 0; i < build_.size(); ++i) build_[i] = static_cast<char>(i * 7 % 251);
        peer_.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            ++manifest_requests_;
            // The handler runs on a server thread while a test may be publishing another release.
            std::lock_guard lock(mutex_);
            res.set_content(manifest_, "application/json");
        });
        peer_.server().Get("/build", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(build_, "application/octet-stream");
        });
        // Slow, so that a test can look at the download while it runs; with or without a length.
        const auto slow = [this](bool sized) {
            return [this, sized](const httplib::Request&, httplib::Response& res) {
                auto provider = [this](std::size_t offset, httplib::DataSink& sink) {
                    // The chunked response has no length, so it ends only when done() is called.
                    // The sized one ends when its announced length has been sent.
                    if (offset >= build_.size()) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    // write fails once the client has gone away, and passing that result on ends
                    // the response after a cancelled download.
                    return sink.write(build_.data() + offset, std::min(SLOW_PIECE, build_.size() - offset));
                };
                if (sized) {
                    // The announced size becomes the Content-Length, from which a client can work
                    // out a percentage. The length asked for is ignored: the server calls again
                    // with the advanced offset until everything is sent.
                    res.set_content_provider(build_.size(), "application/octet-stream",
                                             [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                 return provider(offset, sink);
                                             });
                } else {
                    res.set_chunked_content_provider("application/octet-stream", provider);
                }
            };
        };
        peer_.server().Get("/slow", slow(true));
        peer_.server().Get("/slow-unsized", slow(false));
        // The routes are in place before the server starts, and its address is read only
        // afterwards. The release comes last because its digest is computed from the finished
        // build.
        peer_.start();
        update_url_.emplace("TALLYWICK_UPDATE_URL", peer_.base_url());
        serve_release("99.0.0", "/build", BUILD_SIZE);
    }

    void TearDown() override {
        WindowTest::TearDown();
        // The server outlasts the base class's tear-down, so requests made until then still get an
        // answer.
        peer_.stop();
    }

    // The manifest offers `version` with a Linux build at `path` (an https address, as the manifest
    // must give; the test's download goes to the same path on the local peer).
    // The build's digest is that of the bytes served unless said otherwise (absent: none published).
    void serve_release(const std::string& version, const std::string& path, std::int64_t size,
                       const std::string& asset_name = "Tallywick-99.0.0-x86_64.AppImage",
                       std::optional<std::string> digest = std::string("served"), std::optional<std::string> page = std::nullopt) {
        nlohmann::json asset = {{"name", asset_name}, {"url", "https://127.0.0.1" + path}, {"size", size}};
        // "served" is a marker, not a digest: it is replaced by the real hash of the build. An
        // absent digest does not equal it and stays absent.
        if (digest == "served") {
            digest = "sha256:" + QCryptographicHash::hash(QByteArray::fromStdString(build_), QCryptographicHash::Sha256).toHex().toStdString();
        }
        // Without a digest the key is left out altogether, instead of being present with an empty
        // value.
        if (digest) asset["digest"] = *digest;
        nlohmann::json manifest = {{"tag_name", version},
                                   {"html_url", page.value_or("https://example.org/releases/" + version)},
                                   {"body", "Notes"},
                                   {"assets", {asset}}};
        // The lock covers just the swap of the finished text, so a request sees either the old
        // manifest or the new one, whole.
        std::lock_guard lock(mutex_);
        manifest_ = manifest.dump();
    }

    // An AppImage copy of the program: it may replace itself; its installation is recorded here.
    Updater appimage_copy() {
        // The download is the program's real one; only its address and the install step are
        // replaced. The caller may still change other steps before handing the updater to
        // open_with.
        Updater updater;
        updater.can_self_update = [] { return true; };
        updater.download = [this](updates::Release release, const updates::Progress& progress) {
            release.asset_url = peer_.url(release.asset_url->substr(std::string("https://127.0.0.1").size()));
            return updates::download(release, std::nullopt, progress);
        };
        updater.install = [this](const fs::path& file) {
            // The bytes are read before the folder is removed. Removing the folder as well leaves
            // the temporary directory empty after an installation.
            installed_ = read_file(file);
            fs::remove_all(file.parent_path());
        };
        return updater;
    }

    // The updater is set right after opening and before a test triggers any check, so the replaced
    // steps are in force from the first one.
    gui::MainWindow& open_with(Updater updater) {
        auto& window = open();
        window.update_flow().set_updater(std::move(updater));
        return window;
    }

    // Records every message box shown from now on and answers it with the button of this text (or
    // its escape button).
    void answer_boxes(QString button = {}) {
        // The handler may outlast the fixture, for it always leaves one waiting for the next box.
        // It therefore holds a weak reference to alive_ and tests it before touching `this`.
        on_next_modal<QMessageBox>([this, alive = std::weak_ptr<bool>(alive_), button](QMessageBox* box) {
            if (alive.expired()) return;  // a later test's box
            Box seen{box->windowTitle(), box->text(), box->informativeText(), {}};
            for (auto* b : box->buttons()) seen.buttons << b->text();
            boxes_.push_back(seen);
            // A box without the wanted button, such as a failure message after the offer, is
            // closed by its escape button, or by its first button if it has none. Otherwise the
            // modal loop would never end.
            if (button.isEmpty() || !test::click_box_button(box, button)) {
                if (box->escapeButton() != nullptr) {
                    box->escapeButton()->click();
                } else {
                    box->buttons().first()->click();
                }
            }
            // A handler serves one box, so it sets up the next one itself. Boxes that follow one
            // another are thus recorded in order in boxes_.
            answer_boxes(button);
        });
    }

    // Must be declared before tmpdir_, which reads it while the members are initialised in this
    // order.
    fs::path temp_dir_ = dir_.path() / "tmp";
    ScopedEnv tmpdir_{"TMPDIR", temp_dir_.string()};
    test::HttpPeer peer_;
    // Optional because the address is known only once the server runs; SetUp fills it in.
    std::optional<ScopedEnv> update_url_;
    std::mutex mutex_;
    std::string manifest_;
    std::atomic<int> manifest_requests_{0};
    std::string build_ = std::string(BUILD_SIZE, '\0');
    // Empty until the install step has run, which tells "not installed" apart from "installed an
    // empty file".
    std::optional<std::string> installed_;
    std::vector<Box> boxes_;
    // Its sole owner is the fixture, so the weak references in leftover handlers expire together
    // with the test.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

TEST_F(UpdateFlowTest, AnOfflineCheckOnDemandSaysItFailed) {
    // The address in the environment still points to the stopped server, so the connection fails.
    peer_.stop();
    auto& window = open_with(appimage_copy());
    answer_boxes();
    window.check_update_action()->trigger();
    // Checked straight after the trigger, while the answer is still outstanding: the disabled
    // entry keeps a second check from being started.
    EXPECT_FALSE(window.check_update_action()->isEnabled());
    EXPECT_EQ(window.check_update_action()->text(), t("menu.checking"));
    TW_TRY_VERIFY(!boxes_.empty());
    EXPECT_EQ(boxes_[0].title, t("update.title"));
    // The reason of a failed connection varies, so a placeholder marks where it goes and only the
    // text before it is compared.
    const QString failed = t("update.check_failed", {{"error", "<error>"}});
    EXPECT_TRUE(boxes_[0].text.startsWith(failed.left(failed.indexOf("<error>")))) << boxes_[0].text.toStdString();
    EXPECT_NE(boxes_[0].text, t("update.up_to_date", {{"version", TALLYWICK_VERSION}}));
    EXPECT_TRUE(window.check_update_action()->isEnabled());
    EXPECT_EQ(window.check_update_action()->text(), t("menu.check_updates"));
}

TEST_F(UpdateFlowTest, ACheckOnDemandSaysWhenItIsUpToDate) {
    // An older version than the running one, which must be reported as up to date and not offered.
    serve_release("0.0.1", "/build", BUILD_SIZE);
    auto& window = open_with(appimage_copy());
    answer_boxes();
    window.check_update_action()->trigger();
    TW_TRY_VERIFY(!boxes_.empty());
    EXPECT_EQ(boxes_[0].text, t("update.up_to_date", {{"version", TALLYWICK_VERSION}}));
    EXPECT_FALSE(window.update_flow().pending_release().has_value());
    EXPECT_TRUE(window.install_button()->isHidden());
}

TEST_F(UpdateFlowTest, AReleaseWithoutABuildForThisSystemIsPointedTo) {
    serve_release("99.0.0", "/build", BUILD_SIZE, "Tallywick-99.0.0-macos.dmg");
    auto& window = open_with(appimage_copy());
    answer_boxes();
    window.check_update_action()->trigger();
    TW_TRY_VERIFY(!boxes_.empty());
    EXPECT_EQ(boxes_[0].text, t("update.available", {{"version", "99.0.0"}}));
    // The box names the release page instead of asking a question, so neither Yes nor No is there.
    EXPECT_EQ(boxes_[0].informative, t("update.cannot_self_update", {{"url", "https://example.org/releases/99.0.0"}}));
    EXPECT_FALSE(boxes_[0].buttons.contains(t("update.yes")));
    EXPECT_FALSE(boxes_[0].buttons.contains(t("update.no")));
    EXPECT_TRUE(window.install_button()->isHidden());
    // The release is remembered even though the install button stays hidden.
    ASSERT_TRUE(window.update_flow().pending_release().has_value());
    EXPECT_EQ(window.update_flow().pending_release()->version, "99.0.0");
}

// A copy installed from the Debian package belongs to the package manager: no APPIMAGE, so the
// release is only pointed to; the same release offered to an AppImage is installable.
TEST_F(UpdateFlowTest, ACopyFromAPackageIsSentToTheReleasePage) {
    for (const bool appimage : {false, true}) {
        SCOPED_TRACE(appimage);
        // Set anew in each pass and alive until its end, because the lambda below reads the
        // variable when the window asks and not when it is created.
        ScopedEnv image("APPIMAGE", appimage ? std::optional<std::string>("/opt/Tallywick.AppImage") : std::nullopt);
        Updater updater = appimage_copy();
        updater.can_self_update = [] {
            return updates::can_self_update(true, updates::Platform::other, std::getenv("APPIMAGE"));
        };
        auto& window = open_with(updater);
        boxes_.clear();
        // In the package pass there is no such button, and the box is closed by the fallback in
        // answer_boxes.
        answer_boxes(t("update.no"));
        window.check_update_action()->trigger();
        TW_TRY_VERIFY(!boxes_.empty());
        EXPECT_EQ(boxes_[0].buttons.contains(t("update.yes")), appimage);
        EXPECT_EQ(boxes_[0].informative == t("update.cannot_self_update", {{"url", "https://example.org/releases/99.0.0"}}),
                  !appimage);
        EXPECT_EQ(window.install_button()->isHidden(), !appimage);
        window_.reset();  // not closed: the next window works on the same store
    }
}

TEST_F(UpdateFlowTest, NoKeepsTheHeaderButtonWhichLaterInstallsTheSameRelease) {
    auto& window = open_with(appimage_copy());
    answer_boxes(t("update.no"));
    window.check_for_updates();  // the silent check of the start-up
    TW_TRY_VERIFY(!boxes_.empty());
    EXPECT_EQ(boxes_[0].title, t("update.title"));
    EXPECT_EQ(boxes_[0].informative, t("update.ask"));
    EXPECT_EQ(boxes_[0].buttons, (QStringList{t("update.yes"), t("update.no")}));
    EXPECT_FALSE(installed_.has_value());
    EXPECT_TRUE(window.install_button()->isVisible());
    EXPECT_EQ(window.install_button()->text(), t("header.install_update", {{"version", "99.0.0"}}));
    EXPECT_EQ(window.install_button()->toolTip(), t("header.install_update_tip", {{"version", "99.0.0"}}));

    serve_release("99.9.9", "/elsewhere", 1);  // the server moved on; the button keeps its release
    QTest::mouseClick(window.install_button(), Qt::LeftButton);
    // The dialog is there straight after the click: the header button starts the download without
    // asking again, as the single recorded box confirms at the end.
    ASSERT_NE(window.update_flow().progress_dialog(), nullptr);
    EXPECT_EQ(window.update_flow().progress_dialog()->windowTitle(), t("update.title"));
    TW_TRY_VERIFY(installed_.has_value());
    // Compared inside EXPECT_TRUE so that a failure does not print two builds of 4 MiB each.
    EXPECT_TRUE(*installed_ == build_) << "the build of 99.0.0, whole";
    EXPECT_TRUE(window.closing()) << "the window closes so that the new build can take over";
    EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(UpdateFlowTest, CancellingTheDownloadShowsNothingAndLeavesNoFile) {
    serve_release("99.0.0", "/slow", BUILD_SIZE);
    auto& window = open_with(appimage_copy());
    answer_boxes(t("update.yes"));
    window.check_for_updates();
    QProgressDialog* dialog = nullptr;
    // The pointer is fetched on each try, since the dialog appears only after the offer is
    // answered. A value above 0 shows that data has really arrived before Cancel is pressed.
    TW_TRY_VERIFY((dialog = window.update_flow().progress_dialog()) != nullptr && dialog->value() > 0);
    EXPECT_EQ(dialog->maximum(), 100);
    // Which piece is current depends on timing, so any of the possible labels will do. The total
    // is 4206649 / 1048576, shown as 4.0.
    EXPECT_TRUE(quarter_labels("update.progress", "4.0").contains(dialog->labelText())) << dialog->labelText().toStdString();
    QPushButton* cancel = dialog->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), t("common.cancel"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    TW_TRY_VERIFY(window.update_flow().progress_dialog() == nullptr);
    // A late box or installation would come after the dialog has gone, so the test waits through
    // the time of several pieces before checking that nothing happened.
    QTest::qWait(200);
    EXPECT_EQ(boxes_.size(), 1u) << "only the offer; nothing after the cancel";
    EXPECT_FALSE(installed_.has_value());
    EXPECT_FALSE(window.closing());
    EXPECT_TRUE(fs::is_empty(temp_dir_)) << "no file, no folder left behind";
}

TEST_F(UpdateFlowTest, ADownloadOfUnknownSizeShowsABusyIndicator) {
    // Neither the manifest nor the response tells a size. A QProgressDialog whose maximum is 0
    // shows a busy bar instead of a percentage.
    serve_release("99.0.0", "/slow-unsized", 0);
    auto& window = open_with(appimage_copy());
    answer_boxes(t("update.yes"));
    window.check_for_updates();
    QProgressDialog* dialog = nullptr;
    TW_TRY_VERIFY((dialog = window.update_flow().progress_dialog()) != nullptr && dialog->maximum() == 0);
    // The label counts the mebibytes received so far.
    EXPECT_TRUE(quarter_labels("update.progress_unknown", "").contains(dialog->labelText()))
        << dialog->labelText().toStdString();
    TW_TRY_VERIFY(installed_.has_value());
    // The whole build arrives even though nobody knew its length beforehand.
    EXPECT_TRUE(*installed_ == build_);
}

TEST_F(UpdateFlowTest, FailuresAreShownAndTheButtonStaysForAnotherTry) {
    // A null install keeps the recording one of appimage_copy. The first case fails while
    // downloading, the second after a complete download.
    const struct {
        const char* what;
        std::string path;
        std::function<void(const fs::path&)> install;
        QString reason;
    } cases[] = {
        {"not found", "/nothing-here", nullptr, t("update.download_failed", {{"error", "HTTP 404"}})},
        {"install refused", "/build", [](const fs::path&) { throw updates::UpdateError("disk full"); }, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve_release("99.0.0", c.path, 0);
        Updater updater = appimage_copy();
        if (c.install) updater.install = c.install;
        auto& window = open_with(updater);
        boxes_.clear();
        answer_boxes(t("update.yes"));
        window.check_for_updates();
        // The first box is the offer and the second the failure.
        TW_TRY_VERIFY(boxes_.size() == 2);
        EXPECT_EQ(boxes_[1].title, t("update.title"));
        EXPECT_EQ(boxes_[1].text, t("update.failed", {{"reason", c.reason.toStdString()}}));
        EXPECT_EQ(window.update_flow().progress_dialog(), nullptr);
        EXPECT_FALSE(window.closing());
        EXPECT_TRUE(window.install_button()->isVisible());
        window_.reset();
        // The refusing install step leaves the downloaded file where it is, so the folder is
        // emptied and created again for the next pass.
        fs::remove_all(temp_dir_);
        fs::create_directories(temp_dir_);
    }
}

TEST_F(UpdateFlowTest, AnAllUsersInstallationHandsOverToThePrivilegedTask) {
    // The refused pass comes first because its window stays open and is dropped by the test. The
    // successful one ends with the window closing.
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused);
        int triggered = 0;
        int restarts = 0;
        Updater updater = appimage_copy();
        updater.needs_privileged_update = [] { return true; };
        updater.trigger_privileged_update = [&] {
            // Counted before the throw, so both passes expect exactly one attempt.
            ++triggered;
            if (refused) throw updates::UpdateError("task missing");
        };
        updater.schedule_restart = [&] { ++restarts; };
        auto& window = open_with(updater);
        boxes_.clear();
        answer_boxes(t("update.yes"));
        window.check_for_updates();
        // The offer and the notice about the background update appear in both passes, and a
        // refusal adds the failure as a third box.
        TW_TRY_VERIFY(boxes_.size() == (refused ? 3u : 2u));
        EXPECT_EQ(boxes_[1].text, t("update.background", {{"version", "99.0.0"}}));
        EXPECT_EQ(triggered, 1);
        EXPECT_EQ(window.update_flow().progress_dialog(), nullptr) << "nothing is downloaded here";
        if (refused) {
            EXPECT_EQ(boxes_[2].text, t("update.failed", {{"reason", "task missing"}}));
            // A restart is scheduled only after the task has been started; otherwise the program
            // would close with no update under way.
            EXPECT_EQ(restarts, 0);
            EXPECT_FALSE(window.closing());
            window_.reset();
        } else {
            EXPECT_EQ(restarts, 1);
            EXPECT_TRUE(window.closing());
        }
    }
}

TEST_F(UpdateFlowTest, AReleaseWithoutADigestSaysItsBuildCannotBeChecked) {
    serve_release("99.0.0", "/build", BUILD_SIZE, "Tallywick-99.0.0-x86_64.AppImage", std::nullopt);
    auto& window = open_with(appimage_copy());
    answer_boxes(t("update.yes"));
    window.check_for_updates();
    TW_TRY_VERIFY(installed_.has_value());
    ASSERT_FALSE(boxes_.empty());
    // The warning stands before the question in the same box, so the user reads it before choosing
    // Yes.
    EXPECT_EQ(boxes_[0].informative, t("update.unverified") + "\n\n" + t("update.ask"));
    EXPECT_TRUE(*installed_ == build_) << "installed, unchecked, after the user was told";
}

TEST_F(UpdateFlowTest, ABuildThatDoesNotMatchItsDigestIsNeverInstalled) {
    // Well formed, but of other content, so the refusal comes from comparing the bytes and not
    // from reading the digest.
    const std::string other = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // of "abc"
    serve_release("99.0.0", "/build", BUILD_SIZE, "Tallywick-99.0.0-x86_64.AppImage", other);
    auto& window = open_with(appimage_copy());
    answer_boxes(t("update.yes"));
    window.check_for_updates();
    // The offer, then the failure once the download is complete, since the digest can be compared
    // only over the whole file.
    TW_TRY_VERIFY(boxes_.size() == 2);
    EXPECT_EQ(boxes_[0].informative, t("update.ask")) << "a digest is published: nothing to warn of";
    EXPECT_EQ(boxes_[1].text, t("update.failed", {{"reason", i18n::t("update.digest_mismatch")}}));
    EXPECT_FALSE(installed_.has_value());
    EXPECT_FALSE(window.closing());
    EXPECT_TRUE(fs::is_empty(temp_dir_)) << "the refused file is gone";
}

TEST_F(UpdateFlowTest, TheManifestsVersionIsShownAsItIsWritten) {
    // The markup would vanish or turn bold if a widget rendered it, so finding the text unchanged
    // proves that it was escaped or shown as plain text.
    const std::string version = "99.0.0<b>x</b><img src=\"/etc/hosts\">";
    // The slow path keeps the progress dialog open long enough to read its label.
    serve_release(version, "/slow", BUILD_SIZE);
    auto& window = open_with(appimage_copy());
    QString headline;
    on_next_modal<QMessageBox>([&](QMessageBox* box) {
        // This is the object name QMessageBox gives the label of its main text. The label is
        // needed because text() returns the source and not what is displayed.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) headline = shown(label);
        test::click_box_button(box, t("update.no"));
    });
    window.check_for_updates();
    TW_TRY_VERIFY(!headline.isEmpty());
    EXPECT_TRUE(headline.contains(QString::fromStdString(version))) << headline.toStdString();
    TW_TRY_VERIFY(window.install_button()->isVisible());
    EXPECT_EQ(window.install_button()->text(), t("header.install_update", {{"version", version}}));
    // Tool tips have no format setting and are rendered as rich text when they look like it, hence
    // AutoText.
    const QString tip = shown(window.install_button()->toolTip(), Qt::AutoText);
    EXPECT_EQ(tip, t("header.install_update_tip", {{"version", version}}));

    window.update_flow().install_pending_update();
    QProgressDialog* dialog = window.update_flow().progress_dialog();
    ASSERT_NE(dialog, nullptr);
    QLabel* label = dialog->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(shown(label), t("update.downloading", {{"version", version}}));
    QPushButton* cancel = dialog->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    // Cancelling ends the slow download, so the test does not have to sit it out.
    QTest::mouseClick(cancel, Qt::LeftButton);
    TW_TRY_VERIFY(window.update_flow().progress_dialog() == nullptr);
}

TEST_F(UpdateFlowTest, OnlyAnHttpsReleasePageIsLinkedAndOpened) {
    const struct {
        std::string page;
        bool opened;
    } cases[] = {
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http://example.org/releases/99.0.0", false},
        {"https://example.org/releases/99.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // A build for another system makes the box point to the release page, the one place where
        // the address is used.
        serve_release("99.0.0", "/build", BUILD_SIZE, "Tallywick-99.0.0-macos.dmg", std::string("served"), c.page);
        std::vector<QUrl> opened;
        Updater updater = appimage_copy();
        // Records the address instead of starting a browser, and reports success.
        updater.open_url = [&](const QUrl& url) {
            opened.push_back(url);
            return true;
        };
        auto& window = open_with(updater);
        QString informative;
        bool labels_open_links = false;
        bool seen = false;
        on_next_modal<QMessageBox>([&](QMessageBox* box) {
            seen = true;
            informative = box->informativeText();
            // Every link a label of the box could activate, as a click on it would.
            for (auto* label : box->findChildren<QLabel*>()) {
                labels_open_links = labels_open_links || label->openExternalLinks();
                // The signal is sent even if the text holds no link. The page's address must
                // therefore be checked where the link is opened, not just where the text is built.
                Q_EMIT label->linkActivated(QString::fromStdString(c.page));
            }
            box->buttons().first()->click();
        });
        window.check_update_action()->trigger();
        TW_TRY_VERIFY(seen);
        EXPECT_FALSE(labels_open_links) << "no label opens a link by itself";
        EXPECT_EQ(informative.contains(QStringLiteral("href=")), c.opened) << informative.toStdString();
        if (c.opened) {
            EXPECT_EQ(informative, t("update.cannot_self_update", {{"url", c.page}}));
            // The box has several labels and the signal is sent from each, so more than one call
            // may be recorded; the first is enough.
            ASSERT_FALSE(opened.empty());
            EXPECT_EQ(opened.front(), QUrl(QString::fromStdString(c.page)));
        } else {
            EXPECT_EQ(informative, t("update.not_updatable"));
            // The message is evaluated only if the check fails, and then the list has a first
            // element.
            EXPECT_TRUE(opened.empty()) << opened.front().toString().toStdString();
        }
        window_.reset();
    }
}

// ---------------------------------------------------------------- uninstall

TEST_F(UpdateFlowTest, TheUninstallEntryShowsOnlyBesideAnUninstaller) {
    auto& window = open();
    EXPECT_FALSE(uninstaller_path().has_value()) << "a development run has none";
    EXPECT_FALSE(window.uninstall_action()->isVisible());
    Updater updater;
    updater.uninstaller = [this] { return std::optional(dir_.path() / "unins000.exe"); };
    // Setting the updater must update the menu entry at once, as nothing else happens before the
    // next check.
    window.update_flow().set_updater(updater);
    EXPECT_TRUE(window.uninstall_action()->isVisible());
}

TEST_F(UpdateFlowTest, UninstallingAsksFirstAndReturnCancels) {
    std::vector<fs::path> started;
    bool fails = false;
    Updater updater;
    updater.uninstaller = [this] { return std::optional(dir_.path() / "unins000.exe"); };
    // Fails on demand and records only the successful starts. Both variables are captured by
    // reference, so the test can change the outcome between attempts.
    updater.start_uninstaller = [&](const fs::path& file) {
        if (fails) throw std::runtime_error("no such program");
        started.push_back(file);
    };
    auto& window = open_with(updater);

    // Has its own handler because it presses Return, which goes to the default button, instead of
    // clicking a chosen one.
    on_next_modal<QMessageBox>([this](QMessageBox* box) {
        boxes_.push_back({box->windowTitle(), box->text(), box->informativeText(), {}});
        QTest::keyClick(box, Qt::Key_Return);
    });
    window.uninstall_action()->trigger();
    // No wait is needed: the trigger returns only when the modal box has been answered.
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].title, t("uninstall.title"));
    EXPECT_EQ(boxes_[0].text, t("uninstall.confirm"));
    EXPECT_EQ(boxes_[0].informative, t("uninstall.detail"));
    EXPECT_TRUE(started.empty()) << "Return presses the default button, Cancel";
    EXPECT_FALSE(window.closing());

    fails = true;
    answer_boxes(t("uninstall.action"));
    window.uninstall_action()->trigger();
    // One box from the cancelled attempt, then the question and the failure of this one.
    ASSERT_EQ(boxes_.size(), 3u);
    EXPECT_EQ(boxes_[2].title, t("uninstall.action"));
    EXPECT_EQ(boxes_[2].text, t("uninstall.failed", {{"error", "no such program"}}));
    EXPECT_FALSE(window.closing());

    fails = false;
    // The handler set up by answer_boxes is still waiting, so the question is confirmed again. The
    // list then holds exactly one start, as neither earlier attempt added any.
    window.uninstall_action()->trigger();
    EXPECT_EQ(started, std::vector<fs::path>{dir_.path() / "unins000.exe"});
    EXPECT_TRUE(window.closing()) << "an application still running cannot be removed";
}

// ---------------------------------------------------------------- start-up

TEST_F(UpdateFlowTest, StartUpChecksOnlyWhenTheSettingsSaySo) {
    serve_release("0.0.1", "/build", 0);  // nothing newer: the silent check shows nothing
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        // A new folder in each pass, so the settings of the first cannot affect the second.
        test::TempDir data;
        ScopedEnv local("LOCALAPPDATA", data.path().string());
        config::Settings settings;
        // With automatic capture off and an interface that should not exist, the child has nothing
        // to capture and the update check is all that differs between the passes.
        settings.autostart_capture = false;
        settings.interface = "tw-no-such0";
        settings.check_for_updates = check;
        config::save(settings);
        manifest_requests_ = 0;
        // The child inherits this and the update address from the environment. It closes by itself
        // after 2 seconds, which leaves time for a check to reach the server.
        ScopedEnv close_after("TW_GUI_CHILD_CLOSE_AFTER_MS", "2000");
        test::ChildProcess child({TW_GUI_CHILD});
        // The output is read to its end before waiting, so a child that writes a lot cannot block
        // on a full pipe.
        std::string out = child.read_all();
        EXPECT_EQ(child.wait(), 0) << out;
        EXPECT_EQ(out, "") << "no box at start-up";
        // Exactly one request is expected when the setting is on, so a repeated check would fail
        // as well.
        EXPECT_EQ(manifest_requests_.load(), check ? 1 : 0);
    }
}

}  // namespace
}  // namespace tallywick::gui
