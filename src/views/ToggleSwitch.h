#pragma once

#include <QAbstractButton>

namespace quorel {

// An on/off switch: a capsule track with a round knob, checkable, toggled by a click or Space.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quorel
