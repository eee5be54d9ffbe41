// What the header says about capture: the pill's caption and tool tip, and the notice when capture
// could not start.
//
// The pill follows the running capture only: its caption names the interface that capture was
// started with ("?" for the automatic choice), and its tool tip the device it actually reads. An
// interface newly chosen in the settings is the service's next choice and shows nowhere until
// capture starts on it.
//
// A failed start is told by its cause, in the interface language, with what to do: libpcap's own
// English text goes to the log (the service logs it), and is shown only for a cause that has no
// text of its own.
#pragma once

#include <QString>

#include "tallywick/service/service.h"

namespace tallywick::gui {

QString capture_pill_caption(const service::ServiceStatus& status);
QString capture_pill_tip(const service::ServiceStatus& status);
// The notice for a failed start (status.capture_error set); `on_windows` picks the rights fix.
QString capture_failure_text(const service::ServiceStatus& status, bool on_windows);

}  // namespace tallywick::gui
