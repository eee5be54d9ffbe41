// The window tests run in one QApplication on the offscreen platform: no screen is needed, and the
// widgets are the real ones.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tallywick/gui/theme.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    tallywick::gui::theme::apply(app);
    return RUN_ALL_TESTS();
}
