#ifdef ZELVO_TEST_WIDGETS
#include <QApplication>
#else
#include <QCoreApplication>
#endif

#include <gtest/gtest.h>

// Test binaries need a Qt application object for the event loop, networking and processes; binaries
// that test widgets (their test.cmake defines ZELVO_TEST_WIDGETS) need a QApplication, on the
// offscreen platform unless the environment names another.
int main(int argc, char** argv)
{
#ifdef ZELVO_TEST_WIDGETS
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
