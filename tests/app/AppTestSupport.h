#pragma once

#include "engine/ItemProcessor.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "support/QueueSupport.h"
#include "support/StandInProcessors.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorel::test {

// `count` small PNGs named image1.png, image2.png, ... in `dir`, as file URLs in order.
inline QList<QUrl> makeImages(const QTemporaryDir &dir, int count, const QString &stem = QStringLiteral("image"))
{
    QList<QUrl> urls;
    for (int i = 1; i <= count; ++i) {
        const QString path = QDir(dir.path()).filePath(QStringLiteral("%1%2.png").arg(stem).arg(i));
        EXPECT_TRUE(writeTestImage(path, 8, 6));
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
}

// Adds the files and waits until the queue holds `expected` items.
inline bool addAndWait(ResizerQueue &queue, const QList<QUrl> &urls, qsizetype expected)
{
    queue.addURLs(urls);
    return waitUntil([&] { return queue.items().size() == expected; });
}

inline QStringList sourceNames(const ResizerQueue &queue)
{
    QStringList names;
    for (const ResizerItemPtr &item : queue.items())
        names.append(QFileInfo(item->sourcePath()).fileName());
    return names;
}

inline QMenu *menuTitled(QMenuBar &bar, const QString &title)
{
    for (QAction *action : bar.actions()) {
        if (action->menu() && QString(action->text()).remove(QLatin1Char('&')) == title)
            return action->menu();
    }
    return nullptr;
}

// The first action of any menu on the bar with this exact text.
inline QAction *menuItem(QMenuBar &bar, const QString &text)
{
    for (QAction *top : bar.actions()) {
        if (!top->menu())
            continue;
        for (QAction *action : top->menu()->actions()) {
            if (action->text() == text)
                return action;
        }
    }
    return nullptr;
}

} // namespace quorel::test
