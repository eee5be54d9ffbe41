// The first evening: below the ledger's empty message, on a database without a fight, the three
// things that must hold before the first fight is billed, each with its state.
//
// 1. The right to capture: the health check's capture step (it opens an interface for capture and
//    closes it at once), with its fix (the setcap line on Linux) when it fails.
// 2. Capture running, and the game's traffic seen on its interface since it started: the capture
//    counters of the service's status, so a user on the wrong interface learns it before a fight is
//    lost.
// 3. The user's own characters: a field that takes names (one, or several separated by commas)
//    written as manual "self" roles, so the user is never billed as a client of their own.
//
// The steps go away once a fight is stored (the ledger decides: it shows the panel only then).
#pragma once

#include <QFrame>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/service/service.h"
#include "tallywick/shell/diagnostics.h"
#include "tallywick/storage/store.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tallywick::gui {

enum class StepState { done, todo };

struct WelcomeStep {
    StepState state = StepState::todo;
    std::string title;
    std::string detail;
    std::optional<std::string> fix{};
};

// What the steps are made from.
struct WelcomeFacts {
    // The capture check, once run.
    std::optional<diagnostics::Check> rights;
    bool capturing = false;
    // The device the running capture reads.
    std::string device;
    // Segments with data on the game port since the running capture started.
    std::uint64_t game_segments = 0;
    // The characters whose role is "self".
    std::vector<std::string> own;
};

// The three steps, in order: rights, capture and traffic, own characters.
std::vector<WelcomeStep> welcome_steps(const WelcomeFacts& facts);
// The names typed in the field: split at commas, trimmed, empty ones and repeats left out, in the
// order typed.
std::vector<std::string> typed_names(const QString& text);

class WelcomePanel : public QFrame {
    Q_OBJECT
public:
    using RightsCheck = std::function<diagnostics::Check()>;

    WelcomePanel(storage::Store& store, QWidget* parent = nullptr);

    // How the rights are checked (the health check's capture step with the window's interface).
    void set_rights_check(RightsCheck check);
    // The rights may have changed (capture was started or stopped): checked again at the next refresh.
    void recheck_rights();
    // The capture step from the service's status.
    void show_status(const service::ServiceStatus& status);
    // Reads the user's characters (and the rights, when they are to be checked) and shows the steps.
    void refresh();
    // Puts the cursor in the names field.
    void focus_names();

    const std::vector<WelcomeStep>& steps() const { return steps_; }
    // The parts tests look at.
    QLineEdit* names_field() const { return names_; }
    QPushButton* add_button() const { return add_; }
    QLabel* state_label(std::size_t step) const { return rows_.at(step).state; }
    QLabel* detail_label(std::size_t step) const { return rows_.at(step).detail; }
    QLabel* fix_label(std::size_t step) const { return rows_.at(step).fix; }

Q_SIGNALS:
    // Names were written as the user's own characters.
    void names_added();

private:
    struct Row {
        QLabel* title = nullptr;
        QLabel* state = nullptr;
        QLabel* detail = nullptr;
        QLabel* fix = nullptr;
    };
    void add_names();
    void render();

    storage::Store& store_;
    RightsCheck rights_check_;
    bool rights_stale_ = true;
    WelcomeFacts facts_;
    std::vector<WelcomeStep> steps_;
    std::vector<Row> rows_;
    QLineEdit* names_ = nullptr;
    QPushButton* add_ = nullptr;
};

}  // namespace tallywick::gui
