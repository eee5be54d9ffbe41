// The roles dialog: which of the characters seen are the user's own.
//
// Inference cannot see a character of the user's played on a machine it does not listen on; such a
// character looks like a client and would be billed. Answers given here are stored as manual, which
// inference never overrides.
#pragma once

#include <QDialog>
#include <map>
#include <string>
#include <vector>

#include "tallywick/storage/store.h"

class QButtonGroup;
class QDialogButtonBox;

namespace tallywick::gui {

class RolesDialog : public QDialog {
    Q_OBJECT
public:
    // Radio ids within a character's pair.
    static constexpr int SELF_ID = 1;
    static constexpr int CLIENT_ID = 0;

    explicit RolesDialog(storage::Store& store, QWidget* parent = nullptr);

    // Every named player of a stored fight and every name with a stored role, once each, in code-point
    // order; then every player still known only by "#" and its fighter id, by id, so that one that never
    // gets a name can be marked as the user's own too.
    const std::vector<std::string>& names() const { return names_; }
    // The radio pair of a listed character; null for a name not listed.
    QButtonGroup* choice(const std::string& name) const;
    QDialogButtonBox* buttons() const { return buttons_; }

    // Writes every listed character's answer as manual, then accepts.
    void save();

private:
    storage::Store& store_;
    std::vector<std::string> names_;
    std::map<std::string, QButtonGroup*> choices_;
    // The unnamed identities without a stored role, with the answer they started with: written only
    // when changed, since the answer follows the character to its name once learned, where an
    // untouched default would override the inference.
    std::map<std::string, int> untouched_defaults_;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace tallywick::gui
