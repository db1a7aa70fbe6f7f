#pragma once

#include "models/ItemProcessingStatus.h"
#include "theme/AppTheme.h"

#include <QColor>
#include <QPalette>

namespace quorel {

// The colours of the two schemes: the application palette and the named status colours.
// Each named colour is a little brighter in the dark scheme, so it keeps its contrast there.
namespace ThemePalette {

// The colour a status is drawn in; `secondary` is translucent, like a secondary label.
QColor statusColor(StatusColor color, ColorScheme scheme);

// The application-wide palette (meant for the Fusion style) of a scheme.
QPalette palette(ColorScheme scheme);

} // namespace ThemePalette

} // namespace quorel
