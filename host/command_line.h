#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace zelvo {

// The text for --help or --version, answered before any window system is touched so both work
// without a display. Every other argument is left to Qt (-platform, -reverse, a session manager's
// -session …): no text then, and the program starts.
std::optional<QString> commandLineAnswer(const QStringList& arguments);

} // namespace zelvo
