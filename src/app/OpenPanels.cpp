/*
 * Turns a panel kind into a configured file dialog and returns what the user picked. `present()`
 * creates the dialog, has `configure()` set it up and blocks until it closes; for files, the
 * filter is built from the content types the options support, looked up in the system's MIME
 * database.
 */
#include "app/OpenPanels.h"

#include "models/ResizerOptions.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QMimeDatabase>

namespace quorel {

namespace OpenPanels {

QStringList imageNameFilters()
{
    const QMimeDatabase database;
    QStringList patterns;
    // Several types can share a pattern, so "*.tif" listed by two of them is added once, at its
    // first position.
    auto addPatterns = [&](const QMimeType &type) {
        for (const QString &pattern : type.globPatterns()) {
            if (!patterns.contains(pattern))
                patterns.append(pattern);
        }
    };
    for (const QString &name : ResizerOptions::supportedContentTypes()) {
        if (name == QLatin1String("image/*")) {
            for (const QMimeType &type : database.allMimeTypes()) {
                if (type.name().startsWith(QLatin1String("image/")))
                    addPatterns(type);
            }
        } else {
            addPatterns(database.mimeTypeForName(name));
        }
    }
    return patterns;
}

void configure(QFileDialog &dialog, ResizerQueue::OpenPanel kind)
{
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (kind == ResizerQueue::OpenPanel::files) {
        dialog.setFileMode(QFileDialog::ExistingFiles);
        // Qt reads the space-separated patterns inside the parentheses, as in "Images (*.png
        // *.jpg)".
        dialog.setNameFilter(QStringLiteral("Images (%1)").arg(imageNameFilters().join(QLatin1Char(' '))));
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Add Images"));
    } else {
        // Several folders at once needs Qt's own dialog; the portal dialog picks one.
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        // Must come before the lookup below: the views exist as child widgets only in Qt's own
        // dialog.
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Scan Folder"));
        // These are the object names Qt gives its two file views. If one is not found, it is
        // skipped and keeps its own selection mode.
        for (const char *name : {"listView", "treeView"}) {
            if (auto *view = dialog.findChild<QAbstractItemView *>(QLatin1String(name)))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        }
    }
}

QList<QUrl> present(ResizerQueue::OpenPanel kind, QWidget *parent)
{
    QFileDialog dialog(parent);
    configure(dialog, kind);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedUrls();
}

} // namespace OpenPanels

} // namespace quorel
