// The window's side of the formats: the text formats themselves are shared with the console
// (shell/format.h); here only what is Qt's.
#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "tallywick/shell/format.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {

namespace format = tallywick::format;

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// A catalogue text as a QString: the one translation helper of the widgets.
inline QString tx(std::string_view key, i18n::Fields fields = {}) { return qs(i18n::t(key, fields)); }

}  // namespace tallywick::gui
