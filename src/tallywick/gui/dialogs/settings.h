// The settings dialog: capture interface, language, capture on start, database file, update checks,
// and a link to the log folder.
//
// It edits a copy of the settings it was given; the caller takes result_settings() after Save and
// saves it. Keys of the settings file that this build does not know travel in that record untouched.
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "tallywick/capture/capture.h"
#include "tallywick/shell/config.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;

namespace tallywick::gui {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // The capture layer's interface list; throws when capture is unavailable.
    using InterfaceLister = std::function<std::vector<capture::InterfaceInfo>()>;

    explicit SettingsDialog(config::Settings settings, QWidget* parent = nullptr,
                            const InterfaceLister& list_interfaces = capture::list_interfaces);

    // The settings given, with the editors' values written into them. Meant for after Save.
    config::Settings result_settings();

    QComboBox* interface_box() const { return interface_; }
    QComboBox* language_box() const { return language_; }
    QCheckBox* autostart_box() const { return autostart_; }
    QLineEdit* database_field() const { return database_; }
    QPushButton* browse_button() const { return browse_; }
    QCheckBox* updates_box() const { return updates_; }
    QPushButton* logs_button() const { return logs_; }
    QDialogButtonBox* buttons() const { return buttons_; }

private:
    void fill_interfaces(const InterfaceLister& list_interfaces);
    void browse();

    config::Settings settings_;
    QComboBox* interface_ = nullptr;
    QComboBox* language_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QLineEdit* database_ = nullptr;
    QPushButton* browse_ = nullptr;
    QCheckBox* updates_ = nullptr;
    QPushButton* logs_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace tallywick::gui
