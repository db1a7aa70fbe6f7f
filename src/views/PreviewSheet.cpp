/*
 * Shows a queue item's original and result images in a window-modal dialog with a header of
 * controls, a dark canvas and a footer of facts. The constructor builds the widgets once; present
 * then attaches an item and a fresh PreviewViewModel. Buttons and shortcuts call the view model,
 * whose changed signal leads to refresh, and refresh copies the state of model and item into the
 * widgets. Colours follow a separate path through applyColours. Until present is called there is
 * neither item nor model, so the handlers and refresh check for both.
 */
#include "views/PreviewSheet.h"
#include "views/ElidingLabel.h"

#include "models/PreviewViewModel.h"
#include "theme/ThemeController.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"
#include "views/SideBySideView.h"
#include "views/SplitCurtainView.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace quorel {

namespace {

// Black at 0.85 opacity over the window background.
class CanvasBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), SplitCurtainView::canvasColour()); }
};

// A small filled circle used as a colour key in the footer. Its colour can be replaced later, so
// applyColours can follow a scheme change without rebuilding the footer.
class Dot : public QWidget {
public:
    Dot(QColor color, QWidget *parent)
        : QWidget(parent)
        , m_color(color)
    {
        setFixedSize(8, 8);
    }
    void setColor(QColor color)
    {
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(rect());
    }

private:
    QColor m_color;
};

QLabel *label(const QString &text, const QFont &font, QWidget *parent)
{
    auto *created = new QLabel(text, parent);
    created->setFont(font);
    return created;
}

QFrame *line(QFrame::Shape shape, QWidget *parent)
{
    auto *created = new QFrame(parent);
    created->setFrameShape(shape);
    created->setFrameShadow(QFrame::Plain);
    created->setForegroundRole(QPalette::Mid);
    return created;
}

// Sets both text roles, so the colour holds whether the widget draws with WindowText or Text. The
// rest of the widget's palette is kept.
void setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

} // namespace

// The three build methods must come before applyColours and refresh, because those two use the
// widgets, bars and label lists that the builders fill in.
PreviewSheet::PreviewSheet(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("previewSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Preview"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setSizeGripEnabled(false);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(line(QFrame::HLine, this));
    column->addWidget(buildCanvas(), 1);
    column->addWidget(line(QFrame::HLine, this));
    column->addWidget(buildFooter());

    // The model is looked up when the key is pressed, not when the shortcut is made, because
    // present replaces it for each item. Before the first item the keys do nothing. The context
    // limits them to times when the focus is in the sheet or one of its children.
    auto addShortcut = [this](const QKeySequence &keys, auto action) {
        auto *shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, action] {
            if (m_model)
                (m_model.data()->*action)();
        });
    };
    // On many keyboards plus is Shift and the equals key, so accepting Equal lets the user zoom in
    // without holding Shift. The standard ZoomIn sequence adds the platform's own combination.
    for (const QKeySequence &keys :
         {QKeySequence(Qt::Key_Plus), QKeySequence(Qt::Key_Equal), QKeySequence(QKeySequence::ZoomIn)})
        addShortcut(keys, &PreviewViewModel::zoomIn);
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Minus), QKeySequence(QKeySequence::ZoomOut)})
        addShortcut(keys, &PreviewViewModel::zoomOut);
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_0), QKeySequence(Qt::CTRL | Qt::Key_0)})
        addShortcut(keys, &PreviewViewModel::actualSize);

    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this,
            &PreviewSheet::applyColours);
    applyColours();
    refresh();
}

PreviewSheet::~PreviewSheet() = default;

// Besides returning the bar, this records the bar, its row and the title column, which fitHeader
// measures later to decide whether the button titles fit.
QWidget *PreviewSheet::buildHeader()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("previewHeader"));
    m_bars.append(bar);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(16);
    m_header = bar;
    m_headerRow = row;

    auto *title = new QVBoxLayout;
    m_titleColumn = title;
    title->setSpacing(2);
    // The title column gives way first when the header is crowded: its texts elide, the controls
    // keep their size.
    m_fileName = new ElidingLabel(Qt::ElideMiddle, bar);
    m_fileName->setFont(QueuePalette::systemFont(15, QFont::Bold));
    m_fileName->setObjectName(QStringLiteral("previewFileName"));
    m_fileName->setMinimumWidth(80);
    m_dimensions = new ElidingLabel(Qt::ElideRight, bar);
    m_dimensions->setFont(QueuePalette::monospacedFont(11));
    m_dimensions->setMinimumWidth(80);
    m_dimensions->setObjectName(QStringLiteral("previewDimensions"));
    m_secondaryLabels.append(m_dimensions);
    title->addWidget(m_fileName);
    title->addWidget(m_dimensions);
    row->addLayout(title, 1);

    // A segmented picker: two exclusive buttons side by side, 220 points wide.
    auto *picker = new QWidget(bar);
    picker->setObjectName(QStringLiteral("previewModePicker"));
    picker->setFixedWidth(220);
    auto *segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto *group = new QButtonGroup(picker);
    group->setExclusive(true);
    // The buttons are appended in the order of allCases, and refresh relies on that: it finds the
    // mode of button i by taking case i from the same list.
    for (PreviewMode mode : allCases<PreviewMode>()) {
        auto *segment = new QPushButton(quorel::title(mode), picker);
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        segment->setFocusPolicy(Qt::TabFocus);
        segments->addWidget(segment, 1);
        group->addButton(segment);
        m_modeButtons.append(segment);
        // clicked comes from the user and not from setChecked, so refresh can update the checked
        // button without calling back into the model.
        connect(segment, &QPushButton::clicked, this, [this, mode] {
            if (m_model)
                m_model->setPreviewMode(mode);
        });
    }
    row->addWidget(picker);

    auto *zoom = new QHBoxLayout;
    zoom->setSpacing(6);
    auto button = [bar](const QString &text, const QString &toolTip) {
        auto *created = new QPushButton(text, bar);
        created->setAutoDefault(false);
        created->setToolTip(toolTip);
        return created;
    };
    // The zoom buttons start without text or icon; applyColours supplies the icons, since they are
    // drawn in the scheme's label colour.
    m_zoomOut = button(QString(), QStringLiteral("Zoom Out"));
    m_zoomOut->setObjectName(QStringLiteral("zoomOutButton"));
    m_zoomValue = label(QString(), QueuePalette::monospacedFont(11), bar);
    m_zoomValue->setObjectName(QStringLiteral("zoomValue"));
    // A fixed width keeps the neighbouring buttons still while the percentage changes between,
    // say, two and three digits.
    m_zoomValue->setFixedWidth(44);
    m_zoomValue->setAlignment(Qt::AlignCenter);
    m_zoomIn = button(QString(), QStringLiteral("Zoom In"));
    m_zoomIn->setObjectName(QStringLiteral("zoomInButton"));
    m_actualSize = button(QStringLiteral("1:1"), QStringLiteral("Reset Zoom & Pan"));
    m_actualSize->setObjectName(QStringLiteral("actualSizeButton"));
    // As compact as the icon buttons beside it, not a full-width text button.
    m_actualSize->setFixedWidth(m_actualSize->fontMetrics().horizontalAdvance(m_actualSize->text()) + 24);
    connect(m_zoomOut, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->zoomOut();
    });
    connect(m_zoomIn, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->zoomIn();
    });
    connect(m_actualSize, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->actualSize();
    });
    zoom->addWidget(m_zoomOut);
    zoom->addWidget(m_zoomValue);
    zoom->addWidget(m_zoomIn);
    zoom->addWidget(m_actualSize);
    row->addLayout(zoom);

    auto *separator = line(QFrame::VLine, bar);
    separator->setFixedHeight(18);
    row->addWidget(separator);

    m_open = button(QStringLiteral("Open"), QString());
    m_open->setObjectName(QStringLiteral("openButton"));
    m_reveal = button(QStringLiteral("File Manager"), QString());
    m_reveal->setObjectName(QStringLiteral("revealButton"));
    // The item and its output are read at the time of the click, so the signal carries the current
    // output. The check protects the dereference of an optional that is empty while the item has
    // no output.
    connect(m_open, &QPushButton::clicked, this, [this] {
        if (m_item && m_item->outputURL())
            Q_EMIT openRequested(*m_item->outputURL());
    });
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (m_item && m_item->outputURL())
            Q_EMIT revealRequested(*m_item->outputURL());
    });
    row->addWidget(m_open);
    row->addWidget(m_reveal);

    m_done = new QPushButton(QStringLiteral("Done"), bar);
    m_done->setObjectName(QStringLiteral("doneButton"));
    // Return activates Done: the other push buttons in the header have autoDefault turned off, so
    // they do not take over as the default when they gain the focus.
    m_done->setDefault(true);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(m_done);
    return bar;
}

// Stacks four pages: loading, split curtain, side by side and error. They stay in place for the
// life of the sheet, and refresh picks the one to show. The two image views have no model until
// present gives them one.
QWidget *PreviewSheet::buildCanvas()
{
    auto *canvas = new CanvasBackground(this);
    canvas->setObjectName(QStringLiteral("previewCanvas"));
    auto *layout = new QVBoxLayout(canvas);
    layout->setContentsMargins(0, 0, 0, 0);
    m_canvasStack = new QStackedWidget(canvas);
    layout->addWidget(m_canvasStack);
    // 255 × 0.85 is 216.75, which rounds to an alpha of 217.
    const QColor softWhite(255, 255, 255, int(std::lround(255 * 0.85)));

    m_loadingPage = new QWidget(m_canvasStack);
    m_loadingPage->setObjectName(QStringLiteral("previewLoading"));
    auto *loading = new QVBoxLayout(m_loadingPage);
    loading->setSpacing(12);
    loading->addStretch(1);
    auto *spinner = new QProgressBar(m_loadingPage);
    // A range of 0 to 0 puts the progress bar in its busy state, which moves without claiming a
    // percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(160, 6);
    // The dark style whatever the scheme: the canvas is always dark.
    spinner->setStyleSheet(
            QStringLiteral("QProgressBar { background: rgba(255,255,255,40); border: none; border-radius: 3px; }"
                           "QProgressBar::chunk { background: rgba(255,255,255,200); border-radius: 3px; }"));
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    m_loadingLabel =
            label(QStringLiteral("Loading high-resolution images..."), QueuePalette::systemFont(13), m_loadingPage);
    // This label is kept out of m_secondaryLabels on purpose of its background: applyColours would
    // otherwise give it the scheme's colour, which need not be readable on the dark canvas.
    setTextColour(m_loadingLabel, softWhite);
    loading->addWidget(m_loadingLabel, 0, Qt::AlignHCenter);
    loading->addStretch(1);
    m_canvasStack->addWidget(m_loadingPage);

    m_split = new SplitCurtainView(m_canvasStack);
    m_canvasStack->addWidget(m_split);
    m_sideBySide = new SideBySideView(m_canvasStack);
    m_canvasStack->addWidget(m_sideBySide);

    m_errorPage = new QWidget(m_canvasStack);
    m_errorPage->setObjectName(QStringLiteral("previewError"));
    auto *error = new QVBoxLayout(m_errorPage);
    error->setSpacing(10);
    error->addStretch(1);
    m_errorIcon = new QLabel(m_errorPage);
    m_errorIcon->setObjectName(QStringLiteral("previewErrorIcon"));
    error->addWidget(m_errorIcon, 0, Qt::AlignHCenter);
    m_errorLabel = label(QString(), QueuePalette::systemFont(13, QFont::Medium), m_errorPage);
    m_errorLabel->setObjectName(QStringLiteral("previewErrorText"));
    m_errorLabel->setAlignment(Qt::AlignCenter);
    setTextColour(m_errorLabel, Qt::white);
    error->addWidget(m_errorLabel, 0, Qt::AlignHCenter);
    error->addStretch(1);
    m_canvasStack->addWidget(m_errorPage);
    return canvas;
}

QWidget *PreviewSheet::buildFooter()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("previewFooter"));
    m_bars.append(bar);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(24);
    const ColorScheme scheme = QueuePalette::scheme();
    // Adds a dot, a title and a size label, and hands the dot and the size label back through the
    // two reference parameters, so the members are set here. The name is a prefix: "original"
    // gives the object names originalDot and originalSize. The size text stays empty until refresh
    // fills it.
    auto marker = [&](const QColor &colour, const QString &title, QLabel *&size, QWidget *&dotWidget,
                      const char *name) {
        auto *group = new QHBoxLayout;
        group->setSpacing(6);
        auto *dot = new Dot(colour, bar);
        dot->setObjectName(QString::fromLatin1(name) + QStringLiteral("Dot"));
        dotWidget = dot;
        group->addWidget(dot);
        group->addWidget(label(title, QueuePalette::systemFont(11, QFont::DemiBold), bar));
        size = label(QString(), QueuePalette::systemFont(11), bar);
        size->setObjectName(QString::fromLatin1(name) + QStringLiteral("Size"));
        m_secondaryLabels.append(size);
        group->addWidget(size);
        row->addLayout(group);
    };
    marker(QueuePalette::statusColor(StatusColor::orange, scheme), QStringLiteral("Original:"), m_originalSize,
           m_originalDot, "original");
    marker(QueuePalette::cyan(scheme), QStringLiteral("Result:"), m_resultSize, m_resultDot, "result");
    m_hint = label(QStringLiteral("Drag divider handle to compare \u2022 Drag canvas to pan"),
                   QueuePalette::systemFont(11), bar);
    m_hint->setObjectName(QStringLiteral("previewHint"));
    m_secondaryLabels.append(m_hint);
    row->addWidget(m_hint);
    // The stretch takes the spare width, which keeps the markers and the hint at the leading end
    // and pushes the capture summary and the time to the trailing one.
    row->addStretch(1);
    m_capture = label(QString(), QueuePalette::systemFont(11), bar);
    m_capture->setObjectName(QStringLiteral("previewCapture"));
    m_secondaryLabels.append(m_capture);
    row->addWidget(m_capture);
    m_time = label(QString(), QueuePalette::systemFont(11), bar);
    m_time->setObjectName(QStringLiteral("previewTime"));
    m_secondaryLabels.append(m_time);
    row->addWidget(m_time);
    return bar;
}

PreviewViewModel *PreviewSheet::model() const
{
    return m_model;
}

// QList::value gives a null pointer for an index outside the list instead of asserting, so callers
// can get null.
QAbstractButton *PreviewSheet::modeButton(int index) const
{
    return m_modeButtons.value(index);
}

// A scale of 1.259 reads "125%", not "126%". Converting to an integer first also keeps
// QString::number from writing a decimal part.
QString PreviewSheet::zoomText(double zoomScale)
{
    // Truncated, with a hair of slack so that 0.29 × 100 reads 29 rather than 28.
    return QString::number(static_cast<long long>(std::floor(zoomScale * 100 + 1e-9))) + QLatin1Char('%');
}

// Keeps two decimals, so 1.234 seconds reads "Processed in 1.23s". A plain %1 ignores the user's
// locale, so the separator is a point.
QString PreviewSheet::processingTimeText(double seconds)
{
    return QStringLiteral("Processed in %1s").arg(seconds, 0, 'f', 2);
}

// Switches the sheet to another item with a new view model, so zoom, mode and images do not carry
// over from the old one. Presenting the same item again works too, because the old connection is
// dropped first and changes do not refresh twice. A null item is accepted and leaves the texts
// empty.
void PreviewSheet::present(const ResizerItemPtr &item)
{
    // Cuts the old item off from this sheet, since the item can outlive its turn here and its
    // later changes would still trigger refresh.
    if (m_item)
        disconnect(m_item.data(), nullptr, this, nullptr);
    delete m_model;
    m_item = item;
    m_model = new PreviewViewModel(this);
    connect(m_model, &PreviewViewModel::changed, this, &PreviewSheet::refresh);
    m_split->setModel(m_model);
    m_sideBySide->setModel(m_model);
    if (m_item)
        connect(m_item.data(), &ResizerItem::changed, this, &PreviewSheet::refresh);
    // The first refresh shows the new item's name and sizes before loading starts. The model is
    // already connected and handed to both views, so changes it reports during loadImages reach
    // the sheet.
    refresh();
    m_model->loadImages(m_item);
}

// QDialog's accept and reject both end here, so the Done button, Escape and closing the window
// release the images alike. The view model itself stays, but its images come back only through
// another call to present.
void PreviewSheet::done(int result)
{
    // The decoded copies can be large; nothing keeps them once the sheet is closed.
    if (m_model)
        m_model->clearImages();
    QDialog::done(result);
}

// Reapplies the colours that depend on the scheme. It runs once from the constructor and again on
// a scheme change, so a new scheme-coloured widget has to be handled here or join m_bars or
// m_secondaryLabels.
void PreviewSheet::applyColours()
{
    const ColorScheme scheme = QueuePalette::scheme();
    for (QWidget *bar : std::as_const(m_bars)) {
        // A plain child QWidget does not paint its Window colour by itself, so without this the
        // palette change below would not show.
        bar->setAutoFillBackground(true);
        QPalette palette = bar->palette();
        palette.setColor(QPalette::Window, QueuePalette::windowBackground(scheme));
        bar->setPalette(palette);
    }
    for (QLabel *secondary : std::as_const(m_secondaryLabels))
        setTextColour(secondary, QueuePalette::secondaryLabel(scheme));
    const QColor iconColour = QueuePalette::label(scheme);
    m_zoomOut->setIcon(Icons::icon(QStringLiteral("minus.magnifyingglass"), iconColour));
    m_zoomIn->setIcon(Icons::icon(QStringLiteral("plus.magnifyingglass"), iconColour));
    m_open->setIcon(Icons::icon(QStringLiteral("arrow.up.forward.app"), iconColour));
    m_reveal->setIcon(Icons::icon(QStringLiteral("folder"), iconColour));
    const int errorIconPx = QueuePalette::symbolPixelSize(28);
    m_errorIcon->setPixmap(Icons::pixmap(QStringLiteral("exclamationmark.triangle"),
                                         QueuePalette::statusColor(StatusColor::orange, scheme), errorIconPx,
                                         devicePixelRatioF()));
    // The members are plain QWidget pointers, and the cast holds because buildFooter creates both
    // as Dot. Storing another kind of widget there would make it invalid.
    static_cast<Dot *>(m_originalDot)->setColor(QueuePalette::statusColor(StatusColor::orange, scheme));
    static_cast<Dot *>(m_resultDot)->setColor(QueuePalette::cyan(scheme));
    update();
}

void PreviewSheet::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    fitHeader();
}

// Drops the titles of the Open and File Manager buttons when the header is too narrow, and
// restores them when there is room. It runs on resize and from refresh, because a longer
// dimensions text changes the width needed.
void PreviewSheet::fitHeader()
{
    // What the header needs with the dimensions whole (the file name may still be elided).
    int needed = m_headerRow->sizeHint().width() - m_titleColumn->sizeHint().width() + m_dimensions->sizeHint().width();
    // The row's size hint no longer includes the titles in compact form, so their saved width is
    // added back. Say the full header needs 900 and the titles take 120: at a width of 850 it
    // turns compact and the row needs 780. Without the addition the next call would find room,
    // restore the titles and flip back again; 780 + 120 = 900 keeps it compact.
    if (m_compactHeader)
        needed += m_titlesWidth;
    const bool compact = m_header->width() < needed;
    if (compact == m_compactHeader)
        return;
    // Measured before the texts change, because the difference from the width afterwards is what
    // the titles take up. The value matters only on the way into compact form; on the way out
    // m_titlesWidth is left alone.
    const int withTitles = m_open->sizeHint().width() + m_reveal->sizeHint().width();
    m_compactHeader = compact;
    const QString open = QStringLiteral("Open");
    const QString reveal = QStringLiteral("File Manager");
    m_open->setText(compact ? QString() : open);
    // Once a button shows just its icon, the tooltip takes over the name; with the title visible
    // the tooltip is cleared.
    m_open->setToolTip(compact ? open : QString());
    m_reveal->setText(compact ? QString() : reveal);
    m_reveal->setToolTip(compact ? reveal : QString());
    if (compact)
        m_titlesWidth = withTitles - (m_open->sizeHint().width() + m_reveal->sizeHint().width());
}

// Rebuilds the visible state from the item and the model rather than applying single changes, so
// it can be called at any time after construction and in any number. Without an item the texts are
// empty and the output buttons disabled.
void PreviewSheet::refresh()
{
    m_fileName->setFullText(m_item ? m_item->fileName() : QString());
    m_dimensions->setFullText(m_item ? m_item->formattedDimensions() : QString());
    // Has to follow the dimensions text, whose full width is part of what fitHeader measures.
    fitHeader();
    const bool hasOutput = m_item && m_item->outputURL().has_value();
    m_open->setEnabled(hasOutput);
    m_reveal->setEnabled(hasOutput);
    m_originalSize->setText(m_item ? m_item->formattedOriginalSize() : QString());
    m_resultSize->setText(m_item ? m_item->formattedOutputSize() : QString());
    const std::optional<double> duration = m_item ? m_item->executionDuration() : std::nullopt;
    m_time->setVisible(duration.has_value());
    m_time->setText(duration ? processingTimeText(*duration) : QString());
    const QString capture = m_item ? m_item->captureSummary() : QString();
    m_capture->setVisible(!capture.isEmpty());
    m_capture->setText(capture);

    // Without a model the sheet shows the split curtain mode as chosen and a zoom of 100%, with
    // both zoom buttons disabled below.
    const PreviewMode mode = m_model ? m_model->previewMode() : PreviewMode::splitCurtain;
    const double zoom = m_model ? m_model->zoomScale() : 1.0;
    for (int i = 0; i < m_modeButtons.size(); ++i)
        m_modeButtons[i]->setChecked(allCases<PreviewMode>()[size_t(i)] == mode);
    m_zoomValue->setText(zoomText(zoom));
    m_zoomOut->setEnabled(m_model && zoom > PreviewViewModel::kMinimumZoom);
    m_zoomIn->setEnabled(m_model && zoom < PreviewViewModel::kMaximumZoom);
    // The hint covers the divider and panning, so it appears in split curtain mode above 100%: at
    // 1.0 it is hidden, at 1.5 it shows.
    m_hint->setVisible(mode == PreviewMode::splitCurtain && zoom > 1.0);

    // Loading is the fallback page, which also covers the time before a model exists. Once loading
    // has ended, both images must be there for a comparison; if either is null the error page
    // appears, with the model's message or a general one.
    QWidget *page = m_loadingPage;
    if (m_model && !m_model->isLoading()) {
        if (!m_model->beforeImage().isNull() && !m_model->afterImage().isNull()) {
            // The two views are different pointer types, so one is cast to QWidget to give the
            // conditional a common type.
            page = mode == PreviewMode::sideBySide ? static_cast<QWidget *>(m_sideBySide) : m_split;
        } else {
            page = m_errorPage;
            m_errorLabel->setText(m_model->errorMessage().value_or(QStringLiteral("Unable to preview images.")));
        }
    }
    m_canvasStack->setCurrentWidget(page);
}

} // namespace quorel
