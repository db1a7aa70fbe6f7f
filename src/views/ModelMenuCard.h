#pragma once

#include "engine/UpscaleModel.h"

#include <QPushButton>

class QMenu;

namespace quorel {

// The AI model picker: a card showing the chosen model (icon, name, one-line description and an
// up-down chevron) that opens a menu of the whole catalog, the chosen entry checked. Space or
// a click opens the menu; `modelChosen` is emitted only for the user's choices.
class ModelMenuCard : public QPushButton {
    Q_OBJECT

public:
    explicit ModelMenuCard(QWidget *parent = nullptr);

    // Shows `model` on the card and checks its entry, without emitting anything.
    void setSelectedModel(const UpscaleModel &model);
    UpscaleModel selectedModel() const { return m_model; }
    QMenu *modelMenu() const { return m_menu; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void modelChosen(const UpscaleModel &model);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QMenu *m_menu = nullptr;
    UpscaleModel m_model = UpscaleModel::standard;
};

} // namespace quorel
