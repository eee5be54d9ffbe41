// The health dialog: the health checks, for a user who has no console.
//
// The checks run once, on the main thread, while the dialog is built; the dialog never re-runs them.
#pragma once

#include <QDialog>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/shell/diagnostics.h"

class QDialogButtonBox;

namespace tallywick::gui {

class HealthDialog : public QDialog {
    Q_OBJECT
public:
    explicit HealthDialog(const std::optional<std::string>& interface = std::nullopt,
                          const std::optional<std::filesystem::path>& database = std::nullopt,
                          QWidget* parent = nullptr,
                          const diagnostics::Probes& probes = diagnostics::default_probes());

    const std::vector<diagnostics::Check>& checks() const { return checks_; }
    QDialogButtonBox* buttons() const { return buttons_; }

private:
    std::vector<diagnostics::Check> checks_;
    QDialogButtonBox* buttons_ = nullptr;
};

// The colour of a check's level: ok, warning or error.
const char* level_colour(diagnostics::Level level);

}  // namespace tallywick::gui
