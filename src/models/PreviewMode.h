#pragma once

#include "engine/OptionEnums.h"

#include <QString>

#include <array>

namespace quorel {

// How the preview compares the two images; the raw value is the picker's text.
enum class PreviewMode { splitCurtain, sideBySide };

QString title(PreviewMode mode);

template<>
struct EnumCases<PreviewMode> {
    static constexpr std::array all{PreviewMode::splitCurtain, PreviewMode::sideBySide};
};

} // namespace quorel
