#pragma once

#include <QString>

namespace zelvo {

// A public key as two people read it to each other: groups of four characters split by spaces, four
// groups to a line (an ed25519 key's 43 characters make three lines).
QString keyFingerprint(const QString& key);

} // namespace zelvo
