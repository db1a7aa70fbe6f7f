#include "app/OpenPanels.h"
#include "engine/UpscaylEngine.h"
#include "engine/codec/VipsRuntime.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "platform/CompletionSound.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QUrl>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvik"));
    QApplication::setApplicationName(QStringLiteral("Quorel Resizer"));
    quorel::codec::ensureVipsStarted();

    ResizerOptions options;
    ResizerQueue queue;
    queue.setItemProcessor(&UpscaylEngine::shared());
    queue.setCompletionSound(quorel::platform::playCompletionSound);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorel Resizer"));
    window.setMinimumSize(800, 560);
    auto *status = new QLabel(&window);
    status->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(status);
    auto refresh = [&] { status->setText(QStringLiteral("%1 images in the queue").arg(queue.items().size())); };
    QObject::connect(&queue, &ResizerQueue::itemsChanged, status, refresh);
    refresh();
    queue.setOpenPanelPresenter([&](ResizerQueue::OpenPanel kind) { return OpenPanels::present(kind, &window); });

    QList<QUrl> urls;
    const QStringList arguments = QApplication::arguments().mid(1);
    for (const QString &argument : arguments)
        urls.append(QUrl::fromLocalFile(QDir::current().absoluteFilePath(argument)));
    queue.addURLs(urls);

    window.show();
    return QApplication::exec();
}
