#pragma once

#include <QStringList>
#include <QWidget>

namespace quorel {

// A row of mutually exclusive segments, one focus stop: click a segment, or use Left/Right
// (Home/End) while it has focus. `activated` is emitted only for the user's choices.
class SegmentedControl : public QWidget {
    Q_OBJECT

public:
    explicit SegmentedControl(const QStringList &titles, QWidget *parent = nullptr);

    QStringList titles() const { return m_titles; }
    int currentIndex() const { return m_current; }
    // Shows `index` as chosen without emitting anything (a model refresh).
    void setCurrentIndex(int index);
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void choose(int index);

    QStringList m_titles;
    int m_current = -1;
};

} // namespace quorel
