#include "models/PreviewMode.h"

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
