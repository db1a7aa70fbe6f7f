#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

class QLabel;
class QScrollArea;

namespace quorel {

class PreviewViewModel;

// The side-by-side comparison: the source and the result in two panes that zoom together. The
// panes scroll together too, so both always show the same part of the picture.
class SideBySideView : public QWidget {
    Q_OBJECT

public:
    explicit SideBySideView(QWidget *parent = nullptr);

    void setModel(PreviewViewModel *model);

    QScrollArea *beforeScrollArea() const { return m_beforeArea; }
    QScrollArea *afterScrollArea() const { return m_afterArea; }
    QLabel *beforeTitle() const { return m_beforeTitle; }
    QLabel *afterTitle() const { return m_afterTitle; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // One pane: its title above a scroll area that holds the image fitted into (area × zoom).
    QWidget *zoomPane(const QString &title, const QColor &titleColor, QLabel *&titleLabel, QScrollArea *&area);
    void refresh();
    void linkScrolling(QScrollArea *from, QScrollArea *to);

    QPointer<PreviewViewModel> m_model;
    QScrollArea *m_beforeArea = nullptr;
    QScrollArea *m_afterArea = nullptr;
    QLabel *m_beforeTitle = nullptr;
    QLabel *m_afterTitle = nullptr;
};

} // namespace quorel
