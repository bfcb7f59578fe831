#include <QCoreApplication>

#include <gtest/gtest.h>

// Test binaries need a Qt application object for the event loop, networking and processes.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
