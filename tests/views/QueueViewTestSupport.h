#pragma once

// What the queue view tests share: a stand-in engine that keeps jobs open until told, and a
// queue filled with real items made from tiny images.

#include "engine/ItemProcessor.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include "support/StandInProcessors.h"
#include "support/TestSupport.h"

#include <QAbstractItemView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace quorel::test {

// Writes `count` tiny PNGs named item0.png, item1.png, ... and adds them to the queue.
inline void addImages(ResizerQueue &queue, const QTemporaryDir &dir, int count, const QString &prefix = "item")
{
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("%1%2.png").arg(prefix).arg(i));
        ASSERT_TRUE(writeTestImage(path, 8, 6));
        urls << QUrl::fromLocalFile(path);
    }
    const qsizetype before = queue.items().size();
    QSignalSpy finished(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs(urls);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    ASSERT_EQ(queue.items().size(), before + count);
}

// Waits until every item has read its size, so nothing changes under a test.
inline bool waitForMetadata(const ResizerQueue &queue)
{
    return waitUntil([&] {
        for (const ResizerItemPtr &item : queue.items()) {
            if (!item->originalDimensions())
                return false;
        }
        return true;
    });
}

// Clicks (or double-clicks) a point of an item view's viewport. A double click arrives as the
// desktop delivers it: press, release, double-click, release.
inline void clickAt(QAbstractItemView *view, const QPoint &pos, bool doubleClick = false)
{
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
    if (doubleClick) {
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, Qt::NoModifier, pos);
    }
}

} // namespace quorel::test
