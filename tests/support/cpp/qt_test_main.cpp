#ifdef ZELVO_TEST_WIDGETS
#include <QApplication>
#else
#include <QCoreApplication>
#endif

#include <QEvent>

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
    const int status = RUN_ALL_TESTS();
    // The program's loop runs on after any one piece of work; here the process would end with the
    // releases a test left queued (deleteLater, queued deletions of a bridge run) never carried out,
    // which LeakSanitizer rightly counts as leaks. A release may queue the next, so a few rounds.
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return status;
}
