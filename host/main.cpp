// The program's executable: creates the application and its window, hands the program its
// platform services and runs its start-up. Everything else lives in the App library.

#include "command_line.h"
#include "gui/main.h"
#include "main_window.h"
#include "gui/native/native_registry.h"
#include "gui/native/window_manager.h"
#include "register_native_services.h"
#include "single_instance.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (const std::optional<QString> answer = zelvo::commandLineAnswer(arguments)) {
        std::fputs(answer->toLocal8Bit().constData(), stdout);
        return 0;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZELVO AI Rivuvu"));
    QApplication::setApplicationDisplayName(QStringLiteral("ZELVO AI Rivuvu"));
    // Hiding or closing the window never ends the program: it lives on in the menu bar.
    QApplication::setQuitOnLastWindowClosed(false);

    zelvo::SingleInstance instance(zelvo::SingleInstance::defaultName());
    if (!instance.claim()) {
        // The running program shows its window instead; a launch from a terminal learns why nothing new opens.
        std::fputs(QStringLiteral("ZELVO AI Rivuvu läuft bereits — das Fenster wird nach vorn geholt.\n")
                       .toLocal8Bit()
                       .constData(),
                   stdout);
        return 0;
    }

    zelvo::MainWindow window;
    zelvo::NativeRegistry& registry = zelvo::NativeRegistry::instance();
    zelvo::RegisterGeneratedPlugins(registry, window);
    QObject::connect(&instance, &zelvo::SingleInstance::activationRequested, &application, [&registry] {
        registry.windowManager().show();
        registry.windowManager().focus();
    });
    QTimer::singleShot(0, &application, [&registry] { zelvo::main(registry); });
    const int status = application.exec();

    // Quit ends the loop with work still queued: the last bridge run's release (which closes its
    // store) and the objects let go on the way. They finish before the services and the window go.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    registry.clear();
    return status;
}
