#pragma once

#include <QColor>
#include <QWidget>

namespace quorel {

// A thin linear progress bar with rounded ends, the look of a native linear progress view.
class QueueProgressBar : public QWidget
{
    Q_OBJECT

public:
    explicit QueueProgressBar(QWidget *parent = nullptr);

    double value() const { return m_value; }
    // A fraction from 0 to 1.
    void setValue(double value);
    void setColors(const QColor &fill, const QColor &track);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_value = 0.0;
    QColor m_fill = Qt::blue;
    QColor m_track = QColor(0, 0, 0, 26);
};

} // namespace quorel
