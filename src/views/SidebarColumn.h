#pragma once

#include <QWidget>

#include <limits>

class QVBoxLayout;

namespace quorel {
class ResizerOptions;

// The column at the window's right edge that holds the settings side bar: `sidebarWidth` wide,
// on the control-background colour. In a narrow window it gives up width before the work area
// does, down to the side bar's minimum.
class SidebarColumn : public QWidget
{
    Q_OBJECT

public:
    explicit SidebarColumn(ResizerOptions &options, QWidget *parent = nullptr);

    // Puts the side bar's content in the column, replacing any earlier content.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    // The width the window can spare for the column; it is never made narrower than the side
    // bar's minimum for it. Applied by the next refresh().
    void setWidthLimit(int limit) { m_widthLimit = limit; }
    // `sidebarWidth`, or less when the window cannot spare it.
    int shownWidth() const;
    void refresh();

private:
    ResizerOptions &m_options;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_content = nullptr;
    int m_widthLimit = std::numeric_limits<int>::max();
};

} // namespace quorel
