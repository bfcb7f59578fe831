#pragma once

#include <QString>

#include <exception>
#include <optional>

namespace zelvo {

// The German text the user reads for a failure of the Matrix library (a matrix::Error: the
// homeserver's refusal, a transport, client, encryption or store failure); none for anything else.
// The library's own messages are English and for logs only.
std::optional<QString> matrixErrorText(const std::exception& error);

} // namespace zelvo
