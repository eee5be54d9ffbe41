/*
 * Builds the header's capture texts from a ServiceStatus snapshot and keeps no state. The caption
 * and tip describe a running capture, while the failure text picks a message by cause.
 */
#include "tallywick/gui/capture_status.h"

#include "tallywick/gui/format.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/diagnostics.h"
#include "tallywick/shell/errors.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {

namespace {


// The interface a failed start tried: the device it opened, else the name it was given, else the
// automatic choice.
std::string tried_interface(const service::ServiceStatus& status) {
    // An empty string counts as not given, both here and for the setting below.
    if (!status.capture_device.empty()) return status.capture_device;
    if (status.interface && !status.interface->empty()) return *status.interface;
    return i18n::t("settings.pick_interface");
}

}  // namespace

QString capture_pill_caption(const service::ServiceStatus& status) {
    if (!status.capturing) return tx("header.capture_off");
    const auto& asked = status.capture_interface;
    // With capture on "eth0" the caption names eth0; an absent or empty name becomes "?".
    return tx("header.capture_on", {{"interface", asked && !asked->empty() ? *asked : std::string("?")}});
}

QString capture_pill_tip(const service::ServiceStatus& status) {
    QStringList lines;
    if (status.capturing && !status.capture_device.empty()) {
        lines << tx("header.capture_device", {{"interface", status.capture_device}});
    }
    // Independent of the capturing flag: drops are still shown after capture has stopped.
    if (status.kernel_drops > 0) {
        lines << tx("header.kernel_drops", {{"count", format::number(static_cast<std::int64_t>(status.kernel_drops))}});
    }
    return plain_tip(lines.join(QLatin1Char('\n')));
}

QString capture_failure_text(const service::ServiceStatus& status, bool on_windows) {
    const std::string where = tried_interface(status);
    // A failure without a recorded cause is treated as other, and so ends at the general text
    // below the switch.
    switch (status.capture_cause.value_or(capture::CaptureCause::other)) {
        case capture::CaptureCause::rights:
            return tx("header.capture_rights", {{"interface", where}, {"fix", diagnostics::capture_rights_fix(on_windows)}});
        case capture::CaptureCause::no_such_interface:
            return tx("header.capture_no_such_interface", {{"interface", where}});
        case capture::CaptureCause::interface_down:
            return tx("header.capture_interface_down", {{"interface", where}});
        case capture::CaptureCause::no_interface:
            return tx("header.capture_no_interface");
        case capture::CaptureCause::other:
            break;
    }
    // The one message that carries the error itself, with "?" standing in when none was recorded.
    return tx("header.capture_failed", {{"error", errors::describe(status.capture_error.value_or("?"))}, {"interface", where}});
}

}  // namespace tallywick::gui
