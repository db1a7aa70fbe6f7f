#pragma once

#include "models/ResizerQueue.h"

class QFileDialog;
class QWidget;

namespace quorel {

// The desktop's open dialogs for adding images and scanning folders.
namespace OpenPanels {

// Sets up a dialog for one kind of panel: multiple selection, files or folders, the button title
// and, for files, the image types on offer.
void configure(QFileDialog &dialog, ResizerQueue::OpenPanel kind);

// Shows a modal panel of the kind and returns the chosen URLs; none on cancel.
QList<QUrl> present(ResizerQueue::OpenPanel kind, QWidget *parent = nullptr);

// Glob patterns for the offered MIME types; "image/*" expands to every image type known.
QStringList imageNameFilters();

} // namespace OpenPanels

} // namespace quorel
