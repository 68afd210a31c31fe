#include "app/Texts.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

// The app tests need a QApplication; none of them needs a display.
int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    Texts::Install(QStringLiteral("en"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
