#pragma once

#include "models/ResizerItem.h"

#include <QDialog>
#include <QPointer>
#include <QUrl>

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quorel {

class ElidingLabel;

class PreviewViewModel;
class SideBySideView;
class SplitCurtainView;

// The window-modal comparison of one item's source with its result: a header (file name and
// dimensions, comparison style, zoom controls, open, show in file manager, Done), the dark canvas
// with the split curtain or the side-by-side panes (or the loading or error state), and a footer
// with both file sizes, the usage hint and the processing time. Each opening gets a fresh model;
// closing drops the decoded images.
class PreviewSheet : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMinimumWidth = 880;
    static constexpr int kMinimumHeight = 620;

    explicit PreviewSheet(QWidget *parent = nullptr);
    ~PreviewSheet() override;

    // Starts a new comparison of `item` (a fresh model that begins loading at once).
    void present(const ResizerItemPtr &item);

    ResizerItemPtr item() const { return m_item; }
    PreviewViewModel *model() const;

    ElidingLabel *fileNameLabel() const { return m_fileName; }
    ElidingLabel *dimensionsLabel() const { return m_dimensions; }
    QAbstractButton *modeButton(int index) const;
    QPushButton *zoomOutButton() const { return m_zoomOut; }
    QLabel *zoomValueLabel() const { return m_zoomValue; }
    QPushButton *zoomInButton() const { return m_zoomIn; }
    QPushButton *actualSizeButton() const { return m_actualSize; }
    QPushButton *openButton() const { return m_open; }
    QPushButton *revealButton() const { return m_reveal; }
    QPushButton *doneButton() const { return m_done; }
    QStackedWidget *canvasStack() const { return m_canvasStack; }
    QWidget *loadingPage() const { return m_loadingPage; }
    QWidget *errorPage() const { return m_errorPage; }
    QLabel *loadingLabel() const { return m_loadingLabel; }
    QLabel *errorLabel() const { return m_errorLabel; }
    SplitCurtainView *splitCurtainView() const { return m_split; }
    SideBySideView *sideBySideView() const { return m_sideBySide; }
    QLabel *originalSizeLabel() const { return m_originalSize; }
    QLabel *resultSizeLabel() const { return m_resultSize; }
    QLabel *hintLabel() const { return m_hint; }
    QLabel *timeLabel() const { return m_time; }
    QLabel *captureLabel() const { return m_capture; }

    static QString zoomText(double zoomScale);
    static QString processingTimeText(double seconds);

public Q_SLOTS:
    void done(int result) override;

Q_SIGNALS:
    void openRequested(const QUrl &url);
    void revealRequested(const QUrl &url);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Keeps the dimensions whole: the open and reveal buttons show their icons alone (their titles
    // become help texts) while the header has no room for both.
    void fitHeader();
    QWidget *buildHeader();
    QWidget *buildCanvas();
    QWidget *buildFooter();
    void refresh();
    void applyColours();

    ResizerItemPtr m_item;
    QPointer<PreviewViewModel> m_model;

    ElidingLabel *m_fileName = nullptr;
    ElidingLabel *m_dimensions = nullptr;
    QList<QAbstractButton *> m_modeButtons;
    QPushButton *m_zoomOut = nullptr;
    QLabel *m_zoomValue = nullptr;
    QPushButton *m_zoomIn = nullptr;
    QPushButton *m_actualSize = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_reveal = nullptr;
    QPushButton *m_done = nullptr;
    QWidget *m_header = nullptr;
    QHBoxLayout *m_headerRow = nullptr;
    QVBoxLayout *m_titleColumn = nullptr;
    bool m_compactHeader = false;
    int m_titlesWidth = 0; // what the two buttons' titles add to the header
    QStackedWidget *m_canvasStack = nullptr;
    QWidget *m_loadingPage = nullptr;
    QLabel *m_loadingLabel = nullptr;
    QWidget *m_errorPage = nullptr;
    QLabel *m_errorIcon = nullptr;
    QLabel *m_errorLabel = nullptr;
    SplitCurtainView *m_split = nullptr;
    SideBySideView *m_sideBySide = nullptr;
    QWidget *m_originalDot = nullptr;
    QWidget *m_resultDot = nullptr;
    QLabel *m_originalSize = nullptr;
    QLabel *m_resultSize = nullptr;
    QLabel *m_hint = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_capture = nullptr; // date taken and camera
    QList<QLabel *> m_secondaryLabels;
    QList<QWidget *> m_bars;
};

} // namespace quorel
