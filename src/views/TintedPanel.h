#pragma once

#include "theme/AppTheme.h"

#include <QColor>
#include <QWidget>

#include <functional>

namespace quorel {

// A rounded rectangle filled with a colour of the current scheme, behind whatever layout it
// holds: the processing notice, the acceleration status and the double-upscale badge.
class TintedPanel : public QWidget {
    Q_OBJECT

public:
    // A negative radius draws a capsule (half the height).
    TintedPanel(std::function<QColor(ColorScheme)> fill, qreal radius, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<QColor(ColorScheme)> m_fill;
    qreal m_radius;
};

} // namespace quorel
