#pragma once

#include "core/settings/backend_kind.h"

#include <QString>

namespace zelvo {

// The two letters that name the AI account and the owner's chat: the backend's maker, not its way in.
QString shortCode(BackendKind kind);

} // namespace zelvo
