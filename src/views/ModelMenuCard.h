#pragma once

#include "engine/UpscaleModel.h"

#include <QPushButton>
#include <QSet>

class QMenu;

namespace quorel {

// The AI model picker: a card showing the chosen model (icon, name, one-line description and an
// up-down chevron) that opens a menu of the whole catalog, the chosen entry checked, followed by
// the two ways to install a model's files. Models whose files are missing stay listed, greyed
// and marked "not installed". Space or a click opens the menu; `modelChosen` is emitted only for
// the user's choices.
class ModelMenuCard : public QPushButton {
    Q_OBJECT

public:
    explicit ModelMenuCard(QWidget *parent = nullptr);

    // Shows `model` on the card and checks its entry, without emitting anything.
    void setSelectedModel(const UpscaleModel &model);
    UpscaleModel selectedModel() const { return m_model; }
    QMenu *modelMenu() const { return m_menu; }

    // The catalog ids whose files are missing; the rest are taken to be installed.
    void setMissingModels(const QSet<QString> &modelIds);
    const QSet<QString> &missingModels() const { return m_missing; }
    QAction *installFilesAction() const { return m_installFiles; }
    QAction *installFolderAction() const { return m_installFolder; }

    // The suffix a missing model's entry carries.
    static QString notInstalledSuffix();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void modelChosen(const UpscaleModel &model);
    // "Install Model…" (the .param and .bin files) or "Install Model from Folder…".
    void installRequested(bool fromFolder);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QMenu *m_menu = nullptr;
    QAction *m_installFiles = nullptr;
    QAction *m_installFolder = nullptr;
    QSet<QString> m_missing;
    UpscaleModel m_model = UpscaleModel::standard;
};

} // namespace quorel
