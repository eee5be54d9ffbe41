// The one rule for the standard buttons of the window's dialogs: a button box is built from Qt's
// standard buttons, whose texts come from Qt's own translations (English here, whatever the user
// chose), and every one of them that the program uses is then relabelled from the catalogue.
#pragma once

#include <QDialogButtonBox>
#include <QMessageBox>

namespace tallywick::gui {

// Save, Cancel and Close take their texts from common.save, common.cancel and common.close.
void label_standard_buttons(QDialogButtonBox* box);

// A button box of these standard buttons, already relabelled.
QDialogButtonBox* standard_buttons(QDialogButtonBox::StandardButtons buttons, QWidget* parent);

// A question with two answers: the action (in `action_role`) and the refusal (which Escape presses).
// `action_by_default`: whether Return presses the action rather than the refusal. True when the action
// was chosen.
struct Question {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QString detail;
    QString action;
    QMessageBox::ButtonRole action_role;
    QString refusal;
    bool action_by_default;
    Qt::TextFormat format;
};
bool ask(QWidget* parent, const Question& question);

}  // namespace tallywick::gui
