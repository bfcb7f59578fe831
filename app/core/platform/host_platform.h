#pragma once

#include <QtGlobal>

namespace zelvo {

// Where the program runs, for the few decisions and texts that differ; a value of its own so
// both variants can be exercised on either platform.
enum class HostPlatform { macOS, other };

#ifdef Q_OS_MACOS
inline constexpr HostPlatform thisPlatform = HostPlatform::macOS;
#else
inline constexpr HostPlatform thisPlatform = HostPlatform::other;
#endif

} // namespace zelvo
