// Item pictures for the screens, decoded once and held in memory.
//
// The IconFetcher (service layer) saves each picture as "<item id>.png" in the icon folder and calls
// on_downloaded from its own thread. This cache hands that over to the main thread, forgets what it
// remembered for the id, and emits `arrived` once per burst: COALESCE_MS after the last picture, so a
// prefetch of fifty items redraws the screen once. Items without a picture get a drawn empty tile so
// rows still line up.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>

namespace tallywick::gui {

inline constexpr int ICON_SIZE = 26;
inline constexpr int COALESCE_MS = 400;

class IconCache : public QObject {
    Q_OBJECT
public:
    // `dir` is the icon folder the fetcher writes into.
    explicit IconCache(std::filesystem::path dir, QObject* parent = nullptr);

    // The decoded picture, or the placeholder while there is none (or it does not decode).
    QIcon icon(std::int64_t gid);
    const QIcon& placeholder();
    // The picture's file when it is cached, for rich-text labels that show pictures by address.
    std::optional<QString> path(std::int64_t gid) const;
    // The fetcher's callback: any thread.
    void on_downloaded(std::int64_t gid, const std::filesystem::path& file);

Q_SIGNALS:
    void arrived();
    // Internal: carries a landed id to the main thread.
    void landed(qint64 gid);

private:
    void forget(qint64 gid);

    std::filesystem::path dir_;
    std::unordered_map<std::int64_t, QIcon> icons_;
    std::optional<QIcon> placeholder_;
    QTimer coalesce_;
};

}  // namespace tallywick::gui
