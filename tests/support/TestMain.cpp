#include "engine/SourceMetadataReader.h"
#include "engine/codec/VipsRuntime.h"

#ifdef QUOREL_WIDGET_TESTS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    quorel::codec::ensureVipsStarted();
    ResizerItem::setMetadataReader(readSourceMetadata);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
