// Helpers of the window tests: waiting on conditions, answering modal boxes, and a window over a
// fresh database in a private data folder.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "scoped_env.h"
#include "tallywick/gui/app.h"
#include "tallywick/service/service.h"
#include "tallywick/shell/config.h"
#include "tallywick/shell/instance.h"
#include "tallywick/storage/store.h"
#include "tallywick_test/temp_dir.h"

// Waits (processing events) until the condition holds, failing the test after 5 s.
#define TW_TRY_VERIFY(cond) ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 5000)) << #cond

namespace tallywick::test {

// Runs `answer` on the next modal widget of type T that appears (a message box, an input dialog, a
// file dialog), from the event loop that widget runs.
template <class T = QWidget>
void on_next_modal(std::function<void(T*)> answer) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
        auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
        if (modal == nullptr || !modal->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start();
}

// Clicks the button of a message box that carries this text.
inline bool click_box_button(QWidget* modal, const QString& text) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr) return false;
    for (auto* button : box->buttons()) {
        if (button->text() == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
    }
    return false;
}

class WindowTest : public ::testing::Test {
protected:
    TempDir dir_;
    ScopedEnv data_{"LOCALAPPDATA", dir_.path().string()};
    std::unique_ptr<storage::Store> store_ = std::make_unique<storage::Store>(dir_.path() / "tallywick.db");
    std::unique_ptr<service::TrackerService> service_ =
        std::make_unique<service::TrackerService>(*store_, std::optional<std::string>("tw-no-such0"));
    std::unique_ptr<gui::MainWindow> window_;

    gui::MainWindow& open(config::Settings settings = {}) {
        if (!settings.interface) settings.interface = "tw-no-such0";
        window_ = std::make_unique<gui::MainWindow>(*service_, settings, false);
        window_->show();
        return *window_;
    }

    void TearDown() override {
        if (window_ && !window_->closing()) window_->close();
        window_.reset();
        service_.reset();
        store_.reset();
        instance::release();
    }
};

}  // namespace tallywick::test
