// The main window's work in the background: what needs the whole history (icons, pending debts,
// packs, the players' appearances), read on a thread of its own once the window first waits for
// events, so that start-up costs the same whatever the history's length.
#include <QAbstractEventDispatcher>
#include <functional>
#include <memory>
#include <utility>

#include "tallywick/common/log.h"
#include "tallywick/gui/app.h"
#include "tallywick/gui/iconcache.h"

namespace tallywick::gui {

void MainWindow::read_history_when_idle() {
    auto* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr) return;
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this, once] {
        disconnect(*once);
        if (closing_) return;
        history_work_ = common::NamedThread("history", [this](std::stop_token stop) {
            // Each step fills what the store remembers between calls, so that the screens that show
            // them later rebuild from memory.
            const std::pair<const char*, std::function<void()>> steps[] = {
                {"prefetching the icons", [this] { prefetch_icons(); }},
                {"reading the pending debts", [this] { (void)store_.pending(false); }},
                {"reading the packs", [this] { (void)store_.packs(); }},
                {"counting the packs' wins", [this] { (void)store_.pack_alerts(); }},
                // What the role inference reads after every stored fight: the first fight of the
                // evening then does not wait for the whole history.
                {"reading the players' appearances", [this] { (void)store_.flow_counts(); }},
            };
            for (const auto& [what, step] : steps) {
                if (stop.stop_requested()) return;
                try {
                    step();
                } catch (const std::exception& e) {
                    log::of<"gui.app">()->debug("{} after start-up skipped: {}", what, e.what());
                }
            }
            QMetaObject::invokeMethod(this, [this] { refresh_packs_pill(); }, Qt::QueuedConnection);
        });
    });
}

void MainWindow::stop_history_work() {
    history_work_.request_stop();
    // Its steps borrow the store and the icon fetcher: waited for, however long the current one takes.
    if (history_work_.joinable()) history_work_.join();
}

bool MainWindow::background_work_pending() const {
    return history_work_.joinable() && !history_work_.finished();
}

void MainWindow::prefetch_icons(std::optional<std::vector<std::int64_t>> gids) {
    try {
        std::vector<std::int64_t> ids;
        if (gids) {
            ids = *gids;
        } else {
            for (const auto& item : store_.totals().items) ids.push_back(item.gid);
        }
        icon_fetcher_->submit_items(store_, ids);
    } catch (const std::exception& e) {
        log::of<"gui.app">()->debug("icon prefetch skipped: {}", e.what());
    }
}

}  // namespace tallywick::gui
