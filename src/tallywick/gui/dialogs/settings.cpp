/*
 * Fills editors from a private copy of the settings and reads them back on request. The
 * constructor moves the given record into settings_ and sets each editor from it; fill_interfaces
 * and browse serve the interface box and the database field. Save merely accepts the dialog, and
 * nothing is stored here: result_settings() copies the editors into settings_ and returns it. Both
 * combo boxes show a label and carry the value to be saved as item data.
 */
#include "tallywick/gui/dialogs/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "tallywick/gui/dialogs/buttons.h"
#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/paths.h"

namespace tallywick::gui {

namespace {


QString native(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

QLabel* hint(const QString& text, QWidget* parent) {
    QLabel* label = muted(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

SettingsDialog::SettingsDialog(config::Settings settings, QWidget* parent, const InterfaceLister& list_interfaces)
    : QDialog(parent), settings_(std::move(settings)) {
    setWindowTitle(tx("settings.title"));
    setMinimumWidth(520);
    auto* root = new QVBoxLayout(this);
    root->setSpacing(14);
    auto* form = new QFormLayout();
    form->setSpacing(10);

    interface_ = new QComboBox(this);
    // Needs interface_ to exist and settings_ to be set, since it also selects the stored
    // interface.
    fill_interfaces(list_interfaces);
    form->addRow(tx("settings.interface"), interface_);
    form->addRow(QString(), hint(tx("settings.interface_hint"), this));

    language_ = new QComboBox(this);
    for (const auto& locale : i18n::LOCALES) {
        language_->addItem(qs(std::string(locale.name)), qs(std::string(locale.code)));
    }
    // findData gives -1 for a language code that is not in the list; max turns that into 0, the
    // first locale.
    language_->setCurrentIndex(std::max(0, language_->findData(qs(settings_.language))));
    form->addRow(tx("settings.language"), language_);
    form->addRow(QString(), hint(tx("settings.language_hint"), this));

    autostart_ = new QCheckBox(tx("settings.autostart"), this);
    autostart_->setChecked(settings_.autostart_capture);
    form->addRow(QString(), autostart_);

    auto* database_row = new QHBoxLayout();
    database_ = new QLineEdit(qs(settings_.database.value_or("")), this);
    // Only displayed while the field is empty: text() does not return it, so the default path is
    // not written into the settings.
    database_->setPlaceholderText(native(paths::default_db_path()));
    browse_ = new QPushButton(tx("settings.browse"), this);
    connect(browse_, &QPushButton::clicked, this, &SettingsDialog::browse);
    database_row->addWidget(database_, 1);
    database_row->addWidget(browse_);
    form->addRow(tx("settings.database"), database_row);

    updates_ = new QCheckBox(tx("settings.check_updates"), this);
    updates_->setToolTip(tx("settings.check_updates_hint"));
    updates_->setChecked(settings_.check_for_updates);
    form->addRow(QString(), updates_);
    root->addLayout(form);

    logs_ = new QPushButton(tx("settings.open_logs"), this);
    logs_->setObjectName("link");
    connect(logs_, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl::fromLocalFile(native(paths::log_dir()))); });
    // The alignment keeps the button at its own width instead of stretching it across the dialog.
    root->addWidget(logs_, 0, Qt::AlignLeft);

    buttons_ = standard_buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    // Accepting writes nothing by itself, so the editors must still be alive when the caller asks
    // for result_settings().
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons_);
}

void SettingsDialog::fill_interfaces(const InterfaceLister& list_interfaces) {
    // An entry without data carries no interface: capture then takes the default one.
    interface_->addItem(tx("settings.pick_interface"));
    // The lister returns a whole vector, so if it throws, no interface has been added yet and the
    // box holds just the first entry and the error line.
    try {
        for (const auto& info : list_interfaces()) {
            QString text = qs(info.name);
            if (!info.ip.empty() && info.ip != "0.0.0.0") text += QStringLiteral("   (%1)").arg(qs(info.ip));
            interface_->addItem(text, qs(info.name));
        }
    } catch (const std::exception& e) {
        // A machine without the capture driver can still change its other settings.
        interface_->addItem(tx("settings.capture_unavailable", {{"error", e.what()}}));
    }
    // Runs after the entries are in, as findData searches them. A stored interface that is not
    // listed gives -1, and max selects entry 0.
    if (settings_.interface) interface_->setCurrentIndex(std::max(0, interface_->findData(qs(*settings_.interface))));
}

void SettingsDialog::browse() {
    // A save dialog, so that a database that does not exist yet can be named.
    const QString file = QFileDialog::getSaveFileName(this, tx("settings.database"), database_->text(),
                                                      QStringLiteral("SQLite (*.db)"));
    // The name is empty when the file dialog was cancelled; the field then keeps its text.
    if (!file.isEmpty()) database_->setText(file);
}

config::Settings SettingsDialog::result_settings() {
    const QVariant interface = interface_->currentData();
    // The first entry and the error line both carry no data, so either one gives an absent
    // interface rather than its label text.
    settings_.interface = interface.isValid() ? std::optional(interface.toString().toStdString()) : std::nullopt;
    settings_.language = language_->currentData().toString().toStdString();
    settings_.autostart_capture = autostart_->isChecked();
    const QString database = database_->text().trimmed();
    // A field that is blank after trimming means no path of the user's own, stored as absent and
    // not as an empty path.
    settings_.database = database.isEmpty() ? std::nullopt : std::optional(database.toStdString());
    settings_.check_for_updates = updates_->isChecked();
    return settings_;
}

}  // namespace tallywick::gui
