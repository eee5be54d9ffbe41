#include "tallywick/gui/iconcache.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <thread>

#include "gui_support.h"
#include "tallywick/gui/theme.h"
#include "tallywick/service/icons.h"

namespace tallywick::gui {
namespace {

namespace fs = std::filesystem;

void write_png(const fs::path& file, const QColor& colour) {
    QImage image(52, 40, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

QColor centre(const QIcon& icon) {
    return icon.pixmap(ICON_SIZE, ICON_SIZE).toImage().pixelColor(ICON_SIZE / 2, ICON_SIZE / 2);
}

TEST(IconCache, PicturesPlaceholdersAndLateArrivals) {
    test::TempDir dir;
    IconCache cache(dir.path());
    const QColor panel(theme::PANEL_2);

    // Not cached yet: the drawn tile, and nothing remembered, so the picture is used once it exists.
    EXPECT_EQ(centre(cache.icon(17123)), panel);
    EXPECT_FALSE(cache.path(17123).has_value());
    write_png(service::icons::cached_path(dir.path(), 17123), Qt::red);
    EXPECT_EQ(centre(cache.icon(17123)), QColor(Qt::red));
    EXPECT_EQ(cache.icon(17123).pixmap(ICON_SIZE, ICON_SIZE).width(), ICON_SIZE);
    EXPECT_EQ(cache.path(17123), QString::fromStdString(service::icons::cached_path(dir.path(), 17123).string()));

    // An empty file is not a picture; one that does not decode gives the tile and is not read again
    // until a new download of that id lands.
    std::ofstream(service::icons::cached_path(dir.path(), 5)).close();
    EXPECT_FALSE(cache.path(5).has_value());
    const fs::path broken = service::icons::cached_path(dir.path(), 6);
    std::ofstream(broken) << "not a picture";
    EXPECT_EQ(centre(cache.icon(6)), panel);
    write_png(broken, Qt::green);
    EXPECT_EQ(centre(cache.icon(6)), panel) << "remembered until a download lands";
    cache.on_downloaded(6, broken);
    TW_TRY_VERIFY(centre(cache.icon(6)) == QColor(Qt::green));
}

TEST(IconCache, ABurstOfDownloadsRedrawsOnce) {
    test::TempDir dir;
    IconCache cache(dir.path());
    QSignalSpy arrived(&cache, &IconCache::arrived);
    QElapsedTimer clock;
    clock.start();
    qint64 last_landed = 0;
    // Ten pictures 100 ms apart, from the download thread as the fetcher calls it.
    for (int i = 0; i < 10; ++i) {
        std::thread([&cache, i] { cache.on_downloaded(100 + i, {}); }).join();
        last_landed = clock.elapsed();
        QTest::qWait(100);
        EXPECT_EQ(arrived.count(), 0) << "still inside the burst";
    }
    TW_TRY_VERIFY(arrived.count() == 1);
    const qint64 after = clock.elapsed() - last_landed;
    EXPECT_GE(after, COALESCE_MS - 20);
    QTest::qWait(COALESCE_MS + 100);
    EXPECT_EQ(arrived.count(), 1);
}

}  // namespace
}  // namespace tallywick::gui
