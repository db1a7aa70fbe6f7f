#pragma once

#include <QProxyStyle>

namespace quorel {

// Fusion, with radio buttons and check boxes that stand out from the window: Fusion outlines
// them in a shade of the window colour, which on a near-black window all but disappears.
class IndicatorStyle : public QProxyStyle
{
    Q_OBJECT

public:
    IndicatorStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
};

} // namespace quorel
