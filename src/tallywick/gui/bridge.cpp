/*
 * Emits one Qt signal per service event, copying no state into itself; a fight event without a
 * fight is dropped.
 */
#include "tallywick/gui/bridge.h"

namespace tallywick::gui {

ServiceBridge::ServiceBridge(QObject* parent) : QObject(parent) {
    // Queued connections copy their arguments through the meta-type system, so both types are
    // registered before anything is emitted.
    qRegisterMetaType<storage::FightDetail>();
    qRegisterMetaType<std::vector<std::int64_t>>();
}

void ServiceBridge::operator()(const service::ServiceEvent& event) {
    switch (event.type) {
        case service::EventType::fight:
            if (event.fight) Q_EMIT fight(*event.fight);
            break;
        case service::EventType::fight_updated:
            if (event.fight) Q_EMIT fight_updated(*event.fight);
            break;
        case service::EventType::items_resolved: Q_EMIT items_resolved(event.gids); break;
    }
}

}  // namespace tallywick::gui
