#pragma once

namespace zelvo {

class MainWindow;
class NativeRegistry;

// Hands the program its platform services, in the order it expects them: secure store, screen
// information, tray, window manager.
void RegisterGeneratedPlugins(NativeRegistry& registry, MainWindow& window);

} // namespace zelvo
