#pragma once

#include <QCoroTask>

namespace zelvo {

class BridgeApp;
class NativeRegistry;

// The program's start-up, run once on the UI thread after the host has created the window and
// registered its services: prepares encryption and the window, loads the settings, starts the
// bridge when the user asked for that, and returns the root of the user interface, which lives
// for the rest of the process. Never fails on a recoverable error; each one leaves a diagnostic line.
QCoro::Task<BridgeApp*> main(NativeRegistry& natives);

} // namespace zelvo
