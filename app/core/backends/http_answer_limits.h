#pragma once

#include <QtGlobal>

#include <chrono>

namespace zelvo {

// No byte either way for this long ends an HTTP backend's request. The services answer whole, not
// streamed, so this is also how long one may think; five minutes, as long as an agent may run.
inline constexpr std::chrono::seconds httpBackendSilenceLimit{300};

// The most an HTTP backend reads of one answer. A reply is cut to 30 720 UTF-16 units before it is
// posted, at most about 180 KB even as escaped JSON; 4 MB leave ample room for the services' own
// members and keep a runaway answer from filling memory.
inline constexpr qint64 httpBackendBodyLimit = 4 * 1024 * 1024;

} // namespace zelvo
