/*
 * Builds a column of controls that write user edits to ResizerOptions, and copies the options back
 * into the controls in refresh(). Nothing here connects refresh() to a change of the options, so
 * the caller has to run it after one. Handlers on clicked and textEdited react to the user and not
 * to values set by refresh(); the slider's valueChanged reacts to both, so refresh() blocks it.
 * Segments and radio buttons stand for enum values by their position in allCases(), which
 * building, writing and refreshing all share.
 */
#include "views/OutputSettingsSection.h"

#include "engine/OptionEnums.h"
#include "models/ResizerOptions.h"
#include "views/QueuePalette.h"
#include "views/SegmentedControl.h"
#include "views/SidebarStyle.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace quorel {

using SidebarStyle::setTextIfChanged;
using SidebarStyle::Tint;

OutputSettingsSection::OutputSettingsSection(ResizerOptions &options, QWidget *parent)
    : QWidget(parent)
    , m_options(options)
{
    setObjectName(QStringLiteral("outputConfigSection"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(SidebarStyle::header(QStringLiteral("Output Settings"), this));

    auto *formatRow = new QHBoxLayout;
    formatRow->setSpacing(8);
    formatRow->addWidget(SidebarStyle::text(QStringLiteral("Format"), 12, QFont::Normal, Tint::primary, this));
    QStringList formats;
    for (OutputFormat format : allCases<OutputFormat>())
        formats << shortTitle(format);
    m_format = new SegmentedControl(formats, this);
    m_format->setAccessibleName(QStringLiteral("Format"));
    // The index is valid for allCases() because the segment titles were taken from that same list
    // in the same order.
    connect(m_format, &SegmentedControl::activated, this,
            [this](int index) { m_options.setOutputFormat(allCases<OutputFormat>()[size_t(index)]); });
    formatRow->addWidget(m_format, 1);
    layout->addLayout(formatRow);

    // A starting text: refresh() writes the wording for the current format before it shows the
    // note.
    m_webpNote = SidebarStyle::text(
            QStringLiteral("Resize mode exports WebP as lossless PNG (AI modes export native WebP)."), 10,
            QFont::Normal, Tint::orange, this);
    m_webpNote->setWordWrap(true);
    layout->addWidget(m_webpNote);

    auto *compression = new QVBoxLayout;
    compression->setSpacing(4);
    auto *compressionRow = new QHBoxLayout;
    compressionRow->addWidget(
            SidebarStyle::text(QStringLiteral("Compression"), 11, QFont::Normal, Tint::secondary, this));
    compressionRow->addStretch(1);
    m_compressionLabel = SidebarStyle::text(QString(), 11, QFont::DemiBold, Tint::primary, this);
    compressionRow->addWidget(m_compressionLabel);
    compression->addLayout(compressionRow);
    m_compression = new QSlider(Qt::Horizontal, this);
    m_compression->setAccessibleName(QStringLiteral("Compression"));
    // The slider counts steps of kCompressionStep, not percent. With a step of 5 it runs from 0 to
    // 20, position 7 stores 35.0, and a page step of 2 moves by 10 percent.
    m_compression->setRange(0, 100 / kCompressionStep);
    m_compression->setPageStep(2);
    connect(m_compression, &QSlider::valueChanged, this,
            [this](int steps) { m_options.setCompressionQuality(double(steps * kCompressionStep)); });
    compression->addWidget(m_compression);
    layout->addLayout(compression);

    auto *destinationRow = new QHBoxLayout;
    destinationRow->setSpacing(8);
    QLabel *destinationTitle =
            SidebarStyle::text(QStringLiteral("Destination"), 12, QFont::Normal, Tint::primary, this);
    destinationTitle->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    destinationRow->addWidget(destinationTitle, 0, Qt::AlignTop);
    auto *radios = new QVBoxLayout;
    radios->setSpacing(4);
    auto *group = new QButtonGroup(this);
    // The array sets the number of buttons, so allCases() must offer at least as many
    // destinations, in the order the buttons are to appear.
    for (size_t i = 0; i < m_destinations.size(); ++i) {
        const OutputDestination destination = allCases<OutputDestination>()[i];
        m_destinations[i] = new QRadioButton(title(destination), this);
        m_destinations[i]->setFont(QueuePalette::systemFont(12));
        group->addButton(m_destinations[i]);
        radios->addWidget(m_destinations[i]);
        // clicked rather than toggled: toggled would also fire for the button being switched off
        // and for the setChecked() calls in refresh().
        connect(m_destinations[i], &QRadioButton::clicked, this,
                [this, destination] { m_options.setOutputDestination(destination); });
    }
    destinationRow->addLayout(radios, 1);
    layout->addLayout(destinationRow);

    m_folderRow = new QWidget(this);
    auto *folder = new QHBoxLayout(m_folderRow);
    folder->setContentsMargins(0, 0, 0, 0);
    folder->setSpacing(8);
    m_folderLabel = SidebarStyle::text(QString(), 11, QFont::Normal, Tint::secondary, m_folderRow);
    // With its width hint ignored, a long folder name cannot widen the side bar; the label takes
    // whatever room the button leaves.
    m_folderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folder->addWidget(m_folderLabel, 1);
    m_browse = new QPushButton(QStringLiteral("Browse..."), m_folderRow);
    m_browse->setFont(QueuePalette::systemFont(11));
    connect(m_browse, &QPushButton::clicked, this, &OutputSettingsSection::selectCustomFolder);
    folder->addWidget(m_browse);
    layout->addWidget(m_folderRow);

    auto *suffixRow = new QHBoxLayout;
    suffixRow->addWidget(
            SidebarStyle::text(QStringLiteral("Filename Suffix"), 11, QFont::Normal, Tint::secondary, this));
    suffixRow->addStretch(1);
    m_suffix = new QLineEdit(this);
    m_suffix->setAccessibleName(QStringLiteral("Filename Suffix"));
    m_suffix->setPlaceholderText(QStringLiteral("e.g. _enhanced"));
    m_suffix->setFont(QueuePalette::systemFont(12));
    m_suffix->setFixedWidth(120);
    // Any text is taken as typed, an empty one included; Return ends the editing.
    connect(m_suffix, &QLineEdit::textEdited, this, [this](const QString &text) { m_options.setFileSuffix(text); });
    connect(m_suffix, &QLineEdit::returnPressed, m_suffix, &QWidget::clearFocus);
    suffixRow->addWidget(m_suffix);
    layout->addLayout(suffixRow);

    // Titled above rather than beside, as the compression is: "No Location" needs the whole width
    // of the narrowest side bar.
    auto *metadataRow = new QVBoxLayout;
    metadataRow->setSpacing(6);
    metadataRow->addWidget(SidebarStyle::text(QStringLiteral("Metadata"), 12, QFont::Normal, Tint::primary, this));
    QStringList policies;
    for (MetadataPolicy policy : allCases<MetadataPolicy>())
        policies << title(policy);
    m_metadata = new SegmentedControl(policies, this);
    m_metadata->setAccessibleName(QStringLiteral("Metadata"));
    connect(m_metadata, &SegmentedControl::activated, this,
            [this](int index) { m_options.setMetadata(allCases<MetadataPolicy>()[size_t(index)]); });
    metadataRow->addWidget(m_metadata);
    layout->addLayout(metadataRow);

    m_overwrite = new QCheckBox(QStringLiteral("Overwrite existing files"), this);
    m_overwrite->setFont(QueuePalette::systemFont(12));
    connect(m_overwrite, &QCheckBox::clicked, this, [this](bool on) { m_options.setOverwriteExisting(on); });
    layout->addWidget(m_overwrite);

    // Has to come last, since it writes to the controls created above.
    refresh();
}

// The percentage is cut, not rounded: 99.9 reads "99%". A value such as 0.4 reads "0%", because
// the lossless wording needs exactly 0.
QString OutputSettingsSection::compressionText(double quality)
{
    if (quality == 0.0)
        return QStringLiteral("Lossless (0)");
    return QStringLiteral("%1%").arg(qint64(std::trunc(quality)));
}

QString OutputSettingsSection::chooseFolderWithDialog(QWidget *parent)
{
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose Output Folder"));
    // A cancel and an empty selection both return an empty string, which selectCustomFolder()
    // takes as no change.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

void OutputSettingsSection::selectCustomFolder()
{
    // The top-level window is passed so that the dialog belongs to the whole window, not to this
    // section inside it.
    const QString path = m_chooseFolder ? m_chooseFolder(window()) : chooseFolderWithDialog(window());
    if (!path.isEmpty())
        m_options.setCustomFolderPath(path);
}

void OutputSettingsSection::refresh()
{
    const JobSettings &v = m_options.values();
    for (size_t i = 0; i < allCases<OutputFormat>().size(); ++i) {
        if (allCases<OutputFormat>()[i] == v.outputFormat)
            m_format->setCurrentIndex(int(i));
    }
    const quorel::codec::ImageFormat *format = quorel::codec::imageFormatForChoice(v.outputFormat);
    // The note is for resize mode with a format that names another extension for that mode. The
    // pointer is tested before it is read, so a choice without a format entry hides the note.
    const bool substituted = v.mode == ProcessingMode::precisionResize && format && format->precisionExtension;
    if (substituted) {
        // One call fills both places of %1. With the display names WebP and PNG the text reads
        // "Resize mode exports WebP as lossless PNG (AI modes export native WebP)."
        setTextIfChanged(
                m_webpNote,
                QStringLiteral("Resize mode exports %1 as lossless %2 (AI modes export native %1).")
                        .arg(QString::fromLatin1(format->displayName),
                             quorel::codec::formatDisplayName(QString::fromLatin1(format->precisionExtension))));
    }
    m_webpNote->setVisible(substituted);

    setTextIfChanged(m_compressionLabel, compressionText(v.compressionQuality));
    {
        // Without the blocker, setValue() could send the rounded step back to the options. A
        // stored 37 gives lround(7.4) = 7, and the handler would then replace 37 with 35. The
        // label above is made from the stored value, so it still reads "37%".
        const QSignalBlocker blocker(m_compression);
        m_compression->setValue(int(std::lround(v.compressionQuality / kCompressionStep)));
    }

    for (size_t i = 0; i < m_destinations.size(); ++i)
        m_destinations[i]->setChecked(allCases<OutputDestination>()[i] == v.outputDestination);
    m_folderRow->setVisible(v.outputDestination == OutputDestination::customFolder);
    const bool hasFolder = !v.customFolderPath.isEmpty();
    // cleanPath() removes a trailing slash, after which fileName() would find nothing:
    // "/data/out/" becomes "/data/out" and shows as "out". The whole path is kept for the tool
    // tip.
    QString folderName = QFileInfo(QDir::cleanPath(v.customFolderPath)).fileName();
    if (hasFolder && folderName.isEmpty())
        folderName = v.customFolderPath; // "/" and other paths without a last component
    setTextIfChanged(m_folderLabel, hasFolder ? folderName : QStringLiteral("No folder chosen"));
    // Orange marks a custom destination that still lacks its folder; the row is hidden for the
    // other destination.
    SidebarStyle::setTint(m_folderLabel, hasFolder ? Tint::secondary : Tint::orange);
    m_folderLabel->setToolTip(hasFolder ? v.customFolderPath : QStringLiteral("Choose an output folder"));

    // A policy that matches no segment would leave the control on its former one.
    for (size_t i = 0; i < allCases<MetadataPolicy>().size(); ++i) {
        if (allCases<MetadataPolicy>()[i] == v.metadata)
            m_metadata->setCurrentIndex(int(i));
    }

    // setText() moves the cursor to the end and clears the undo history, even for an equal text.
    // The comparison keeps a refresh during typing from disturbing the field when the options
    // already hold what was typed.
    if (m_suffix->text() != v.fileSuffix)
        m_suffix->setText(v.fileSuffix);
    m_overwrite->setChecked(v.overwriteExisting);
}

} // namespace quorel
