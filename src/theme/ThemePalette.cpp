/*
 * Turns a colour scheme into concrete colours. palette() picks one of two constant tables and
 * spreads it over Qt's palette roles, first for all widget states and then with overrides for
 * disabled widgets. statusColor() works apart from the tables and chooses each colour directly.
 */
#include "theme/ThemePalette.h"

namespace quorel {

namespace ThemePalette {

// Only the secondary colour has an alpha below 255: 140 is about 55 % white, 128 about 50 % black,
// so its final shade depends on what lies beneath. A value outside the enum falls through to an
// invalid QColor.
QColor statusColor(StatusColor color, ColorScheme scheme)
{
    const bool dark = scheme == ColorScheme::dark;
    switch (color) {
    case StatusColor::secondary: return dark ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128);
    case StatusColor::orange: return dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xFF, 0x95, 0x00);
    case StatusColor::blue: return dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF);
    case StatusColor::green: return dark ? QColor(0x32, 0xD7, 0x4B) : QColor(0x28, 0xCD, 0x41);
    case StatusColor::red: return dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
    case StatusColor::gray: return dark ? QColor(0x98, 0x98, 0x9D) : QColor(0x8E, 0x8E, 0x93);
    }
    return {};
}

namespace {

// One scheme's palette entries. The fields light, midlight, mid, dark and shadow are QPalette's
// shades for edges and bevels, not colour schemes. The initialisers below must keep this
// declaration order, and a field left out would become an invalid colour.
struct SchemeColors {
    QColor window, windowText, base, alternateBase, text, placeholder;
    QColor button, buttonText, light, midlight, mid, dark, shadow;
    QColor highlight, highlightedText, link, linkVisited, toolTipBase, toolTipText;
    QColor disabledText, disabledButton, disabledHighlight;
};

// Light: a grey window with white fields; dark: a near-black window with slightly raised fields.
// The highlight is each scheme's blue.
const SchemeColors kLight{
    .window = QColor(0xEC, 0xEC, 0xEC),
    .windowText = QColor(0x1F, 0x1F, 0x1F),
    .base = QColor(0xFF, 0xFF, 0xFF),
    .alternateBase = QColor(0xF4, 0xF5, 0xF5),
    .text = QColor(0x1F, 0x1F, 0x1F),
    .placeholder = QColor(0xA8, 0xA8, 0xA8),
    .button = QColor(0xFC, 0xFC, 0xFC),
    .buttonText = QColor(0x1F, 0x1F, 0x1F),
    .light = QColor(0xFF, 0xFF, 0xFF),
    .midlight = QColor(0xF5, 0xF5, 0xF5),
    .mid = QColor(0xC4, 0xC4, 0xC4),
    .dark = QColor(0xA3, 0xA3, 0xA3),
    .shadow = QColor(0x7A, 0x7A, 0x7A),
    .highlight = QColor(0x00, 0x64, 0xE1),
    .highlightedText = QColor(0xFF, 0xFF, 0xFF),
    .link = QColor(0x00, 0x68, 0xDA),
    .linkVisited = QColor(0x80, 0x3E, 0xB1),
    .toolTipBase = QColor(0xF7, 0xF7, 0xF7),
    .toolTipText = QColor(0x1F, 0x1F, 0x1F),
    .disabledText = QColor(0xA6, 0xA6, 0xA6),
    .disabledButton = QColor(0xF2, 0xF2, 0xF2),
    .disabledHighlight = QColor(0xDC, 0xDC, 0xDC),
};

// Disabled buttons move towards the window colour in both tables: here from 0x3A to 0x2A over a
// window of 0x1E, in the light one from 0xFC to 0xF2 over 0xEC.
const SchemeColors kDark{
    .window = QColor(0x1E, 0x1E, 0x1E),
    .windowText = QColor(0xE6, 0xE6, 0xE6),
    .base = QColor(0x28, 0x28, 0x28),
    .alternateBase = QColor(0x2F, 0x2F, 0x2F),
    .text = QColor(0xE6, 0xE6, 0xE6),
    .placeholder = QColor(0x6B, 0x6B, 0x6B),
    .button = QColor(0x3A, 0x3A, 0x3A),
    .buttonText = QColor(0xE6, 0xE6, 0xE6),
    .light = QColor(0x4A, 0x4A, 0x4A),
    .midlight = QColor(0x3A, 0x3A, 0x3A),
    .mid = QColor(0x2A, 0x2A, 0x2A),
    .dark = QColor(0x14, 0x14, 0x14),
    .shadow = QColor(0x00, 0x00, 0x00),
    .highlight = QColor(0x00, 0x58, 0xD0),
    .highlightedText = QColor(0xFF, 0xFF, 0xFF),
    .link = QColor(0x41, 0x9C, 0xFF),
    .linkVisited = QColor(0xB4, 0x8E, 0xFF),
    .toolTipBase = QColor(0x2C, 0x2C, 0x2C),
    .toolTipText = QColor(0xE6, 0xE6, 0xE6),
    .disabledText = QColor(0x6B, 0x6B, 0x6B),
    .disabledButton = QColor(0x2A, 0x2A, 0x2A),
    .disabledHighlight = QColor(0x46, 0x46, 0x46),
};

} // namespace

QPalette palette(ColorScheme scheme)
{
    // The constructor below takes its colours by position, with dark before mid and bright text,
    // plain white in both schemes, between text and base. Swapped arguments would still compile.
    const SchemeColors &c = scheme == ColorScheme::dark ? kDark : kLight;
    // Every role is set in all groups first, so nothing falls back to the style's own colours.
    QPalette p(c.windowText, c.button, c.light, c.dark, c.mid, c.text, QColor(Qt::white), c.base, c.window);
    // Setting a role without naming a group writes the active, inactive and disabled groups alike.
    // These calls must therefore stay above the disabled overrides, which they would otherwise
    // overwrite.
    p.setColor(QPalette::ButtonText, c.buttonText);
    p.setColor(QPalette::Midlight, c.midlight);
    p.setColor(QPalette::Shadow, c.shadow);
    p.setColor(QPalette::AlternateBase, c.alternateBase);
    p.setColor(QPalette::PlaceholderText, c.placeholder);
    // The inactive group gets this colour too, so a selection looks the same when its window loses
    // focus.
    p.setColor(QPalette::Highlight, c.highlight);
    p.setColor(QPalette::HighlightedText, c.highlightedText);
    p.setColor(QPalette::Link, c.link);
    p.setColor(QPalette::LinkVisited, c.linkVisited);
    p.setColor(QPalette::ToolTipBase, c.toolTipBase);
    p.setColor(QPalette::ToolTipText, c.toolTipText);

    // From here only the disabled group changes. Roles not named below, such as links and
    // placeholder text, keep their enabled colour.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.disabledText);
    p.setColor(QPalette::Disabled, QPalette::Button, c.disabledButton);
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.disabledHighlight);
    // White text would hardly show on the light scheme's disabled highlight of 0xDC, so selected
    // text is greyed as well.
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, c.disabledText);
    return p;
}

} // namespace ThemePalette

} // namespace quorel
