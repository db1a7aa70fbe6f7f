#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quorel {
class ResizerOptions;

// The column at the window's right edge that holds the settings side bar: `sidebarWidth` wide,
// on the control-background colour.
class SidebarColumn : public QWidget
{
    Q_OBJECT

public:
    explicit SidebarColumn(ResizerOptions &options, QWidget *parent = nullptr);

    // Puts the side bar's content in the column, replacing any earlier content.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    void refresh();

private:
    ResizerOptions &m_options;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_content = nullptr;
};

} // namespace quorel
