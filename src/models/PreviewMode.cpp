/*
 * Maps each preview mode to its English label, and any other value to nothing.
 */
#include "models/PreviewMode.h"

namespace quorel {

QString title(PreviewMode mode)
{
    switch (mode) {
    case PreviewMode::splitCurtain:
        return QStringLiteral("Split Curtain");
    case PreviewMode::sideBySide:
        return QStringLiteral("Side by Side");
    }
    return {};
}

} // namespace quorel
