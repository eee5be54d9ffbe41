// The window's header: the brand, the three status pills (capture, fights, packs), the capture button,
// the menu (find a fight, roles, health, settings, updates) and the button that installs a downloaded update.
#pragma once

#include <QWidget>

class QAction;
class QMenu;
class QPushButton;

namespace tallywick::gui {

class StatusPill;

class HeaderBar : public QWidget {
    Q_OBJECT
public:
    explicit HeaderBar(QWidget* parent = nullptr);

    StatusPill* capture_pill() const { return capture_pill_; }
    StatusPill* fights_pill() const { return fights_pill_; }
    StatusPill* packs_pill() const { return packs_pill_; }
    QPushButton* capture_button() const { return capture_button_; }
    QPushButton* install_button() const { return install_button_; }
    QMenu* menu() const { return menu_; }
    // "Find a fight", with its Ctrl+F shortcut; the window adds it to itself too, so that the shortcut
    // works while the menu is closed.
    QAction* find_action() const { return find_action_; }
    // Handed to the update flow, which decides when they show and what they do.
    QAction* check_update_action() const { return check_update_action_; }
    QAction* uninstall_action() const { return uninstall_action_; }

Q_SIGNALS:
    void capture_clicked();
    void find_requested();
    void roles_requested();
    void health_requested();
    void settings_requested();
    void charts_requested();

private:
    StatusPill* capture_pill_ = nullptr;
    StatusPill* fights_pill_ = nullptr;
    StatusPill* packs_pill_ = nullptr;
    QPushButton* capture_button_ = nullptr;
    QPushButton* menu_button_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* find_action_ = nullptr;
    QAction* check_update_action_ = nullptr;
    QAction* uninstall_action_ = nullptr;
    QPushButton* install_button_ = nullptr;
};

}  // namespace tallywick::gui
