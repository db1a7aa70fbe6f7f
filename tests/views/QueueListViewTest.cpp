#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "views/BatchQueueView.h"
#include "views/QueueItemDelegate.h"
#include "views/QueueListModel.h"
#include "views/QueueListView.h"
#include "views/ThumbnailLoader.h"

#include "support/TestSupport.h"

#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

using namespace quorel;
using quorel::test::waitUntil;

namespace {

constexpr int kItemCount = 2000;

// Counts the thumbnails decoded through the codec the application installs.
class CountingDecoder
{
public:
    CountingDecoder()
        : m_installed(ResizerItem::thumbnailDecoder())
    {
        ResizerItem::setThumbnailDecoder([count = m_count, codec = m_installed](const QString &path, int maxSidePx) {
            ++*count;
            return (*codec)(path, maxSidePx);
        });
    }
    ~CountingDecoder() { ResizerItem::setThumbnailDecoder(*m_installed); }
    int count() const { return m_count->load(); }

private:
    std::shared_ptr<std::atomic_int> m_count = std::make_shared<std::atomic_int>(0);
    std::shared_ptr<const ResizerItem::ThumbnailDecoder> m_installed;
};

bool hasThumbnail(const QueueListModel &model, int row)
{
    return !model.index(row).data(QueueListModel::ThumbnailRole).value<QImage>().isNull();
}

bool visibleRowsHaveThumbnails(QueueListView &list, const QueueListModel &model)
{
    const auto [first, last] = list.visibleRows();
    for (int row = first; row >= 0 && row <= last; ++row) {
        if (!hasThumbnail(model, row))
            return false;
    }
    return first >= 0;
}

} // namespace

// Two thousand items: the rows on screen get their thumbnails, drawn in their tiles, while most
// rows out of sight are never decoded; a scroll to the end brings that page's thumbnails too, and
// the cache stays within its bytes throughout.
TEST(QueueListView, RowsOnScreenGetThumbnailsAndRowsOutOfSightMostlyNone)
{
    QTemporaryDir dir;
    // One solid blue picture under many names (hard links are regular files).
    const QString source = dir.filePath(QStringLiteral("source.png"));
    QImage blue(16, 16, QImage::Format_RGB32);
    blue.fill(QColor(0, 0, 255));
    ASSERT_TRUE(blue.save(source));
    QList<QUrl> urls;
    for (int i = 0; i < kItemCount; ++i) {
        const QString path = dir.filePath(QStringLiteral("img%1.png").arg(i, 4, 10, QLatin1Char('0')));
        ASSERT_EQ(::link(QFile::encodeName(source).constData(), QFile::encodeName(path).constData()), 0);
        urls << QUrl::fromLocalFile(path);
    }

    CountingDecoder decodes;
    ResizerQueue queue;
    ResizerOptions options;
    BatchQueueView view(queue, options);
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QueueListView &list = *view.listView();
    QueueListModel &model = *view.listModel();
    QSignalSpy finished(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs(urls);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    ASSERT_EQ(model.rowCount(), kItemCount);

    const ThumbnailLoader &loader = model.thumbnailLoader();
    ASSERT_TRUE(waitUntil([&] { return visibleRowsHaveThumbnails(list, model); }));
    const auto [first, last] = list.visibleRows();
    EXPECT_EQ(first, 0);
    EXPECT_GE(last, 5);
    EXPECT_LT(last, 20);
    // The tile is drawn: the middle of the first row's thumbnail is the picture's blue.
    const QueueRowLayout layout = QueueItemDelegate::layoutRow(list.visualRect(model.index(0)), model.index(0));
    const QImage shot = list.viewport()->grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(layout.thumbnail.center().toPoint())), QColor(0, 0, 255));

    // The screen and its margin are made, and nothing more.
    ThumbnailLoader::waitForDecodes();
    QCoreApplication::processEvents();
    const int screen = last - first + 1;
    EXPECT_LE(decodes.count(),
              screen * (1 + 2 * QueueListModel::kMarginScreens) + ThumbnailLoader::kMaxDecodesInFlight);
    EXPECT_TRUE(hasThumbnail(model, last + screen)); // in the margin below
    EXPECT_FALSE(hasThumbnail(model, kItemCount / 2));
    EXPECT_FALSE(hasThumbnail(model, kItemCount - 1));

    list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum());
    ASSERT_TRUE(waitUntil([&] {
        const auto [top, bottom] = list.visibleRows();
        return bottom == kItemCount - 1 && visibleRowsHaveThumbnails(list, model);
    }));
    EXPECT_LT(decodes.count(), kItemCount / 10);
    EXPECT_FALSE(hasThumbnail(model, kItemCount / 2));
    EXPECT_LE(loader.cachedBytes(), ThumbnailLoader::kDefaultCapacityBytes);
}
