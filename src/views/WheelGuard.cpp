#include "views/WheelGuard.h"

#include "views/SegmentedControl.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QWidget>

namespace quorel {

namespace {

const char *const kGuardedProperty = "quorelWheelGuarded";

bool takesTheWheel(const QWidget *widget)
{
    return qobject_cast<const QAbstractSlider *>(widget) || qobject_cast<const QComboBox *>(widget)
           || qobject_cast<const QAbstractSpinBox *>(widget) || qobject_cast<const SegmentedControl *>(widget)
           || qobject_cast<const QLineEdit *>(widget);
}

} // namespace

WheelGuard::WheelGuard(QObject *parent)
    : QObject(parent)
{
}

void WheelGuard::install(QWidget *root)
{
    auto *guard = new WheelGuard(root);
    const auto widgets = root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        // A scroll bar scrolls; that is what the wheel is for.
        if (!takesTheWheel(widget) || widget->inherits("QScrollBar"))
            continue;
        // A pop-up menu takes the focus from the wheel by default, and then the next turn changes it.
        if (widget->focusPolicy() == Qt::WheelFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
        widget->installEventFilter(guard);
        widget->setProperty(kGuardedProperty, true);
    }
}

bool WheelGuard::isGuarded(const QWidget *control)
{
    return control && control->property(kGuardedProperty).toBool();
}

bool WheelGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Wheel)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget->hasFocus())
        return false;
    // Handled here and not accepted: the application hands an ignored wheel event on to the
    // parents, up to the scroll area.
    event->ignore();
    return true;
}

} // namespace quorel
