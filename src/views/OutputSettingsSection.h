#pragma once

#include <QWidget>

#include <array>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;

namespace quorel {
class ResizerOptions;
class SegmentedControl;

// "OUTPUT SETTINGS": format, compression, destination folder, file-name suffix, metadata and
// overwrite.
// Holds no state; every edit is one write to the options.
class OutputSettingsSection : public QWidget {
    Q_OBJECT

public:
    // Asks the user for a folder; returns its path, or an empty string when cancelled.
    using FolderChooser = std::function<QString(QWidget *parent)>;

    explicit OutputSettingsSection(ResizerOptions &options, QWidget *parent = nullptr);

    void refresh();

    // Lets the user pick the output folder and stores its path; a cancel changes nothing.
    void selectCustomFolder();
    // Replaces the folder dialog (an empty function restores it).
    void setFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }
    static QString chooseFolderWithDialog(QWidget *parent);

    // "Lossless (0)" at exactly 0, else the whole percentage, such as "35%".
    static QString compressionText(double quality);

    SegmentedControl *formatControl() const { return m_format; }
    QLabel *webpNote() const { return m_webpNote; }
    QLabel *compressionLabel() const { return m_compressionLabel; }
    QSlider *compressionSlider() const { return m_compression; }
    // Same folder, custom folder.
    const std::array<QRadioButton *, 2> &destinationButtons() const { return m_destinations; }
    QWidget *customFolderRow() const { return m_folderRow; }
    QLabel *folderLabel() const { return m_folderLabel; }
    QPushButton *browseButton() const { return m_browse; }
    QLineEdit *suffixField() const { return m_suffix; }
    QCheckBox *overwriteBox() const { return m_overwrite; }
    SegmentedControl *metadataControl() const { return m_metadata; }

    static constexpr int kCompressionStep = 5;

private:
    ResizerOptions &m_options;
    FolderChooser m_chooseFolder;
    SegmentedControl *m_format = nullptr;
    QLabel *m_webpNote = nullptr;
    QLabel *m_compressionLabel = nullptr;
    QSlider *m_compression = nullptr;
    std::array<QRadioButton *, 2> m_destinations{};
    QWidget *m_folderRow = nullptr;
    QLabel *m_folderLabel = nullptr;
    QPushButton *m_browse = nullptr;
    QLineEdit *m_suffix = nullptr;
    QCheckBox *m_overwrite = nullptr;
    SegmentedControl *m_metadata = nullptr;
};

} // namespace quorel
