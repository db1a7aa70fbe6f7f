#pragma once

#include <QColor>
#include <QWidget>

class QPushButton;
class QVariantAnimation;

namespace quorel {
class ResizerQueue;

// The work area while the queue is empty: a card inviting the user to drop images or folders,
// with buttons for the two open panels. It is itself a drop target for file URLs and lights up
// (cyan border, stronger glow, springing icon) while such a drag hovers over it.
class DropZoneView : public QWidget
{
    Q_OBJECT

public:
    explicit DropZoneView(ResizerQueue &queue, QWidget *parent = nullptr);
    ~DropZoneView() override;

    static constexpr qreal kTargetedScale = 1.08;

    QPushButton *chooseImagesButton() const { return m_chooseImages; }
    QPushButton *chooseFolderButton() const { return m_chooseFolder; }
    QWidget *card() const { return m_card; }

    bool isTargeted() const;
    // The icon block's current scale; springs between 1.0 and 1.08 as the targeted state changes.
    qreal iconScale() const { return m_iconScale; }
    qreal borderWidth() const;
    QColor borderColor() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void onTargetedChanged();
    void applyColors();
    void layoutCard();

    ResizerQueue &m_queue;
    QWidget *m_card = nullptr;
    QWidget *m_iconBlock = nullptr;
    QWidget *m_title = nullptr;
    QWidget *m_subtitle = nullptr;
    QPushButton *m_chooseImages = nullptr;
    QPushButton *m_chooseFolder = nullptr;
    QVariantAnimation *m_spring = nullptr;
    qreal m_iconScale = 1.0;
};

} // namespace quorel
