// Small marks of the main window: the validation alert's title and button.
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "views/MainWindow.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorel;
using quorel::test::waitUntil;

namespace {

// A desktop whose dialog buttons carry icons, as some do: a standard OK then shows a green tick.
class IconButtonsStyle : public QProxyStyle {
public:
    IconButtonsStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    {
    }
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

TEST(ValidationAlert, ShowsItsWholeTitleAndAPlainOK)
{
    const QString styleBefore = QApplication::style()->name();
    QApplication::setStyle(new IconButtonsStyle);
    {
        ResizerQueue queue;
        ResizerOptions options;
        MainWindow window(queue, options);
        window.resize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        queue.setValidationAlertMessage(QStringLiteral("Choose a folder first."));
        queue.setIsShowingValidationAlert(true);
        QMessageBox *alert = window.validationAlert();
        ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
        EXPECT_EQ(alert->windowTitle(), "Cannot Start Processing");
        ASSERT_EQ(alert->buttons().size(), 1);
        QAbstractButton *ok = alert->buttons().first();
        EXPECT_EQ(ok->text().remove('&'), "OK");
        EXPECT_TRUE(ok->icon().isNull()) << "the OK button carries an icon";
        // A title bar puts its buttons and margins beside the title: at least 150 points of them.
        QFont bold = alert->font();
        bold.setBold(true);
        EXPECT_GE(alert->width(), QFontMetrics(bold).horizontalAdvance(alert->windowTitle()) + 150);
        ok->click();
        EXPECT_TRUE(waitUntil([&] { return !alert->isVisible(); }));
        EXPECT_FALSE(queue.isShowingValidationAlert());
    }
    QApplication::setStyle(styleBefore);
}

} // namespace
