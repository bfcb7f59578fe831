#pragma once

#include "matrix/http/http_types.h"

#include <QByteArray>

#include <optional>

// HTTP/1.1 responses as bytes: the head and the body's framing. No sockets here, so every case can be
// fed in byte by byte.
namespace matrix::http1 {

// A head larger than this is no answer we want to hold in memory.
constexpr qsizetype maxHeadSize = 64 * 1024;

struct ResponseHead {
    int minorVersion = 1;
    int status = 0;
    QByteArray reasonPhrase;
    HttpHeaders headers; // wire order and case, values without surrounding blanks
};

enum class HeadStatus { incomplete, complete, malformed, tooLarge };

// Takes the first response head off the front of `buffer` once its empty line has arrived.
HeadStatus takeResponseHead(QByteArray& buffer, ResponseHead& head);

// Whether one of the head's Connection headers lists `token` (compared without case).
bool connectionHasToken(const HttpHeaders& headers, QByteArrayView token);

// The Content-Length the head declares; absent when it declares none or contradicts itself.
std::optional<qint64> declaredLength(const HttpHeaders& headers);

// Cuts the body that follows a head out of the bytes as they arrive, never more than `limit` bytes of it.
class BodyDecoder {
public:
    // tooLarge: the body is longer than the limit; nothing past the limit was taken.
    enum class Status { more, done, malformed, tooLarge };

    // Absent when the head's framing cannot be read (an unreadable or contradictory Content-Length).
    static std::optional<BodyDecoder> forResponse(const QByteArray& method, const ResponseHead& head, qint64 limit);

    // Moves the body bytes at the front of `buffer` to the end of `out`.
    Status take(QByteArray& buffer, QByteArray& out);
    // The connection ended: whether that ends the body properly (it is delimited by the close).
    bool endsAtClose() const { return kind_ == Kind::untilClose; }
    bool isDone() const { return done_; }
    // The head announced a length beyond the limit: not a byte of the body needs to be read.
    bool announcedTooLarge() const { return tooLarge_ && kind_ == Kind::length; }

private:
    enum class Kind { none, length, chunked, untilClose };
    enum class ChunkState { sizeLine, data, dataEnd, trailers, done };

    BodyDecoder(Kind kind, qint64 limit, qint64 length = 0);
    Status takeLength_(QByteArray& buffer, QByteArray& out);
    Status takeChunked_(QByteArray& buffer, QByteArray& out);
    Status takeUntilClose_(QByteArray& buffer, QByteArray& out);

    Kind kind_;
    qint64 room_;          // body bytes the limit still allows
    bool tooLarge_ = false;
    qint64 remaining_ = 0;
    ChunkState chunkState_ = ChunkState::sizeLine;
    qsizetype trailerBytes_ = 0;
    bool done_ = false;
};

} // namespace matrix::http1
