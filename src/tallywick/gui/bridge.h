// The one way from the service's threads into the window.
//
// Registered as a listener of the TrackerService, it turns each event into a Qt signal. It lives on
// the main thread, so a signal emitted from the capture thread or a resolver's thread is queued and
// its slots run on the main thread; the arguments are copies, never references into memory the
// publishing thread still uses. The call only emits: it never blocks and never touches a widget.
#pragma once

#include <QObject>
#include <cstdint>
#include <vector>

#include "tallywick/service/service.h"
#include "tallywick/storage/records.h"

Q_DECLARE_METATYPE(tallywick::storage::FightDetail)
Q_DECLARE_METATYPE(std::vector<std::int64_t>)

namespace tallywick::gui {

class ServiceBridge : public QObject {
    Q_OBJECT
public:
    explicit ServiceBridge(QObject* parent = nullptr);

    void operator()(const service::ServiceEvent& event);

Q_SIGNALS:
    void fight(const tallywick::storage::FightDetail& fight);
    void fight_updated(const tallywick::storage::FightDetail& fight);
    void items_resolved(const std::vector<std::int64_t>& gids);
};

}  // namespace tallywick::gui
