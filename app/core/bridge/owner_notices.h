#pragma once

#include <QString>

namespace matrix {
struct DeviceIdentity;
}

namespace zelvo::detail {

// What the bridge posts in the owner's chat besides the backend's answers.

// Text of someone else's choice (a device's name, an agent's step) as one line of at most `maxLength`
// characters, with nothing in it that could shape the message.
QString oneShortLine(const QString& text, qsizetype maxLength);

// While the room's last message is still being answered.
extern const QString busyText;
// When an answer did not fit one event even cut short.
extern const QString tooLargeText;
// Once per run, in the clear, into an unencrypted room where the owner wrote.
extern const QString onlyEncryptedText;
// When an owner's message stayed undecryptable because its key never came.
extern const QString undecryptableText;
// For an owner's message an earlier run left unanswered.
extern const QString interruptedText;
// Also the status detail: a room key of the owner's `device`, a session that is not cross-signed, was
// refused.
QString refusedSessionText(const matrix::DeviceIdentity& device);
// Once a run has caught up, for the owner's messages written while no run answered them.
QString missedWhileStoppedText(int count);

} // namespace zelvo::detail
