/*
 * Relabels standard button boxes from the catalogue and runs two-answer questions modally. Both
 * helpers leave ownership of what they build to Qt's parents or to the stack.
 */
#include "tallywick/gui/dialogs/buttons.h"

#include <QPushButton>
#include <utility>

#include "tallywick/gui/widgets.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::gui {

void label_standard_buttons(QDialogButtonBox* box) {
    static constexpr std::pair<QDialogButtonBox::StandardButton, const char*> LABELS[] = {
        {QDialogButtonBox::Save, "common.save"},
        {QDialogButtonBox::Cancel, "common.cancel"},
        {QDialogButtonBox::Close, "common.close"},
    };
    for (const auto& [which, key] : LABELS) {
        // button() gives null for a button the box does not hold, so a box with only Close passes
        // through unharmed.
        if (QPushButton* button = box->button(which)) button->setText(qs(i18n::t(key)));
    }
}

QDialogButtonBox* standard_buttons(QDialogButtonBox::StandardButtons buttons, QWidget* parent) {
    auto* box = new QDialogButtonBox(buttons, parent);
    label_standard_buttons(box);
    return box;
}

bool ask(QWidget* parent, const Question& question) {
    QMessageBox box(question.icon, question.title, question.text, QMessageBox::NoButton, parent);
    box.setTextFormat(question.format);
    box.setInformativeText(question.detail);
    QPushButton* action = box.addButton(question.action, question.action_role);
    QPushButton* refusal = box.addButton(question.refusal, QMessageBox::RejectRole);
    box.setDefaultButton(question.action_by_default ? action : refusal);
    box.setEscapeButton(refusal);
    box.exec();
    // Only a press of the action counts as yes; Escape or closing the box presses the refusal and
    // gives false.
    return box.clickedButton() == action;
}

}  // namespace tallywick::gui
