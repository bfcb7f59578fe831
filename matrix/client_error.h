#pragma once

#include "matrix/error.h"

#include <QString>

namespace matrix {

// A call of the client that cannot be carried out, or an answer of the homeserver it cannot use
// although the request succeeded.
class ClientError : public Error {
public:
    enum class Kind {
        unknownRoom,          // detail() is the room ID
        noStoredSession,      // a session from the store was asked for, and it holds none
        encryptionNotRunning, // a send into an encrypted room without the encryption layer
        answerNotJson,        // a success answer whose body is not JSON
        badWhoamiAnswer,      // whoami without a user ID
        badCreateRoomAnswer,  // createRoom without a room ID
        badSendAnswer,        // a send without an event ID
        syncWithoutNextBatch,
    };

    explicit ClientError(Kind kind, QString detail = {});
    Kind kind() const { return kind_; }
    const QString& detail() const { return detail_; }

private:
    Kind kind_;
    QString detail_;
};

} // namespace matrix
