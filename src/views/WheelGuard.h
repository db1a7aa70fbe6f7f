#pragma once

#include <QObject>

class QWidget;

namespace quorel {

// Keeps the controls of a scrolling column from taking the wheel while the pointer only passes
// over them: a slider, pop-up menu, segmented control or number field reacts to the wheel only
// while it has the keyboard focus (clicked or tabbed into). Otherwise the wheel goes on to the
// column, which scrolls, and no setting changes without the user noticing.
class WheelGuard : public QObject {
    Q_OBJECT

public:
    // Guards every such control inside `root` as it is now; `root` owns the guard.
    static void install(QWidget *root);
    static bool isGuarded(const QWidget *control);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit WheelGuard(QObject *parent);
};

} // namespace quorel
