#include "tallywick/gui/bridge.h"

namespace tallywick::gui {

ServiceBridge::ServiceBridge(QObject* parent) : QObject(parent) {
    qRegisterMetaType<storage::FightDetail>();
    qRegisterMetaType<std::vector<std::int64_t>>();
}

void ServiceBridge::operator()(const service::ServiceEvent& event) {
    if (event.type == "fight") {
        if (event.fight) Q_EMIT fight(*event.fight);
    } else if (event.type == "fight_updated") {
        if (event.fight) Q_EMIT fight_updated(*event.fight);
    } else if (event.type == "items_resolved") {
        Q_EMIT items_resolved(event.gids);
    }
}

}  // namespace tallywick::gui
