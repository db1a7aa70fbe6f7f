#include "app/CodecServices.h"
#include "engine/SourceMetadataReader.h"
#include "models/ResizerItem.h"
#include "codec/VipsRuntime.h"

using namespace quorel;

#ifdef QUOREL_WIDGET_TESTS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "engine/ItemWorkers.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    // ctest runs test processes side by side; each keeps its settings in a folder of its own, so
    // one test's stored window state never shows up in another's.
    QTemporaryDir settingsFolder;
    if (!settingsFolder.isValid())
        return 1;
    for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, settingsFolder.path());
    // Likewise the saved queue: never the user's own.
    qputenv("XDG_STATE_HOME", QFile::encodeName(settingsFolder.path() + QStringLiteral("/state")));
    installCodecServices();
    // Items are decoded in the build's sandboxed worker, as in the application.
    ItemWorkers::shared().setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
