/*
 * Checks how a file dialog is set up for picking images and for picking folders, reading the
 * settings back from the dialog without showing it.
 */
#include "app/OpenPanels.h"

#include "support/QtPrinters.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <gtest/gtest.h>

using namespace quorel;

TEST(OpenPanels, AddImagesPicksSeveralImageFiles)
{
    QFileDialog dialog;
    OpenPanels::configure(dialog, ResizerQueue::OpenPanel::files);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog.labelText(QFileDialog::Accept), "Add Images");
    // Joined into one string, so a pattern may sit in whichever filter offers it.
    const QString filter = dialog.nameFilters().join(' ');
    // Every type we take is offered; other image types too, since the queue filters them itself.
    for (const char *pattern : {"*.png", "*.jpg", "*.jpeg", "*.tif", "*.tiff", "*.bmp", "*.gif", "*.heic", "*.heif",
                                "*.webp", "*.ppm"}) {
        SCOPED_TRACE(pattern);
        EXPECT_TRUE(filter.contains(QString::fromLatin1(pattern)));
    }
}

TEST(OpenPanels, ScanFolderPicksFolders)
{
    QFileDialog dialog;
    OpenPanels::configure(dialog, ResizerQueue::OpenPanel::folders);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog.labelText(QFileDialog::Accept), "Scan Folder");
    // Directory mode by itself lets the user pick one folder, so picking several depends on the
    // selection mode of the dialog's inner list view, found by its object name.
    auto *list = dialog.findChild<QAbstractItemView *>("listView");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
}
