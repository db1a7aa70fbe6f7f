/*
 * Holds one content widget in a margin-free layout and fixes its own width from the options,
 * recomputing it on each width change signal and refresh() call.
 */
#include "views/SidebarColumn.h"

#include "models/ResizerOptions.h"
#include "views/SidebarDivider.h"

#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorel {

SidebarColumn::SidebarColumn(ResizerOptions &options, QWidget *parent)
    : QWidget(parent)
    , m_options(options)
{
    setObjectName(QStringLiteral("sidebarColumn"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    connect(&m_options, &ResizerOptions::sidebarWidthChanged, this, &SidebarColumn::refresh);
    refresh();
}

void SidebarColumn::setContent(QWidget *content)
{
    // Setting the current content again must stop here, or the delete below would destroy the
    // widget being added.
    if (m_content == content)
        return;
    delete m_content;
    m_content = content;
    if (m_content)
        m_layout->addWidget(m_content);
}

int SidebarColumn::shownWidth() const
{
    const int wanted = static_cast<int>(std::lround(m_options.sidebarWidth()));
    const int floor = static_cast<int>(SidebarDivider::kMinSidebarWidth);
    // The limit counts only down to the floor: with 400 wanted, a limit of 350 gives 350, and a
    // limit of 200 gives 300.
    return std::min(wanted, std::max(floor, m_widthLimit));
}

void SidebarColumn::refresh()
{
    setFixedWidth(shownWidth());
}

} // namespace quorel
