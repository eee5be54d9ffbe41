/*
 * Serves item icons from memory, decoding a picture from the icon folder on first request and
 * falling back to a drawn tile. A finished download passes through the queued `landed` signal to
 * forget(), which drops the remembered icon and starts the timer behind `arrived`. The map has no
 * lock, so icon() belongs on the cache's own thread.
 */
#include "tallywick/gui/iconcache.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "tallywick/gui/theme.h"
#include "tallywick/service/icons.h"

namespace tallywick::gui {

IconCache::IconCache(std::filesystem::path dir, QObject* parent) : QObject(parent), dir_(std::move(dir)) {
    coalesce_.setSingleShot(true);
    coalesce_.setInterval(COALESCE_MS);
    connect(&coalesce_, &QTimer::timeout, this, &IconCache::arrived);
    // Queued: on_downloaded runs on the download thread, the map and the timer belong to this one.
    connect(this, &IconCache::landed, this, &IconCache::forget, Qt::QueuedConnection);
}

QIcon IconCache::icon(std::int64_t gid) {
    if (const auto it = icons_.find(gid); it != icons_.end()) return it->second;
    // This placeholder is not remembered, so the folder is looked at again on the next call.
    if (!service::icons::is_cached(dir_, gid)) return placeholder();
    QImage image;
    const auto file = service::icons::cached_path(dir_, gid);
    // The file holds the bytes as served whatever its suffix says, so the format is read from them.
    if (!image.load(QString::fromStdString(file.string()))) {
        // A picture that does not decode is remembered as the placeholder, which spares a new
        // attempt at each redraw until forget() drops it.
        icons_.emplace(gid, placeholder());
        return placeholder();
    }
    QIcon decoded(QPixmap::fromImage(
        image.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    icons_.emplace(gid, decoded);
    return decoded;
}

const QIcon& IconCache::placeholder() {
    if (!placeholder_) {
        QPixmap tile(ICON_SIZE, ICON_SIZE);
        tile.fill(Qt::transparent);
        QPainter painter(&tile);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QColor(theme::LINE));
        painter.setBrush(QColor(theme::PANEL_2));
        painter.drawRoundedRect(QRectF(2, 2, 21, 21), 5, 5);
        painter.end();
        placeholder_ = QIcon(tile);
    }
    return *placeholder_;
}

std::optional<QString> IconCache::path(std::int64_t gid) const {
    if (!service::icons::is_cached(dir_, gid)) return std::nullopt;
    return QString::fromStdString(service::icons::cached_path(dir_, gid).string());
}

void IconCache::on_downloaded(std::int64_t gid, const std::filesystem::path& /*file*/) { Q_EMIT landed(gid); }

void IconCache::forget(qint64 gid) {
    icons_.erase(gid);
    // Starting a running timer begins its 400 ms again: pictures landing at 0, 300 and 600 ms give
    // one `arrived` at about 1000 ms.
    coalesce_.start();
}

}  // namespace tallywick::gui
