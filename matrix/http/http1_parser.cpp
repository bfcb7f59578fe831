/*
 * Turns the raw bytes of an HTTP/1 response into a parsed head and a plain body, working on
 * buffers the caller fills, so input may arrive in pieces of any size. takeResponseHead waits for
 * the empty line, then parses and removes the head; BodyDecoder::forResponse picks the body's
 * framing from it, and take is then called as bytes arrive until it reports done or an error. Both
 * remove what they consume from the front of the buffer, so leftover bytes stay for the next step.
 */
#include "matrix/http/http1_parser.h"

#include <algorithm>

namespace matrix::http1 {
namespace {

// A chunk-size line is a hex number and perhaps extensions; nothing honest comes near this.
constexpr qsizetype maxChunkLine = 4096;
// Enough digits for any body that fits in a qint64.
constexpr qsizetype maxLengthDigits = 15;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only. The result is a view into the same bytes, so it must not outlive
// them.
QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// A line without its line end (CRLF, or a bare LF as lenient peers send it).
QByteArrayView lineAt(const QByteArray& buffer, qsizetype from, qsizetype newline)
{
    QByteArrayView line(buffer.constData() + from, newline - from);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Accepts bare digits only: a sign, a blank, an empty text or more than maxLengthDigits digits
// gives nothing. The cap is checked before the sum, so value cannot overflow: fifteen hex digits
// stay below 2^60. Leading zeros count against the cap. "1a" in base 16 goes 1, then 1 * 16 + 10 =
// 26.
std::optional<qint64> parseNumber(QByteArrayView digits, int base)
{
    if (digits.isEmpty() || digits.size() > maxLengthDigits)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// Reads by fixed position: index 7 is the minor version, 9 to 11 the status, and 12, if there, a
// blank before the reason. The size test comes first because the slices below need those twelve
// bytes. A status such as 099 is refused, and head is written only once all checks have passed.
bool parseStatusLine(QByteArrayView line, ResponseHead& head)
{
    // "HTTP/1.1 200 OK"; the reason may be empty, and so may the blank before it.
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || line[8] != ' ')
        return false;
    const std::optional<qint64> minor = parseNumber(line.sliced(7, 1), 10);
    const std::optional<qint64> status = parseNumber(line.sliced(9, 3), 10);
    if (!minor || !status || *status < 100 || (line.size() > 12 && line[12] != ' '))
        return false;
    head.minorVersion = int(*minor);
    head.status = int(*status);
    head.reasonPhrase = line.size() > 13 ? line.sliced(13).toByteArray() : QByteArray();
    return true;
}

// Splits at the first colon, so a value may hold further colons. A line with no colon or with
// nothing before it, such as ": x", fails.
bool parseHeaderLine(QByteArrayView line, HttpHeaders& headers)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArrayView name = line.first(colon);
    // A blank in the name, or a line folded onto the previous one, is how responses get smuggled.
    if (std::any_of(name.begin(), name.end(), isBlank))
        return false;
    // Both parts are copied, since the views point into a buffer whose front is removed once the
    // head is parsed.
    headers.append(qMakePair(name.toByteArray(), trimmed(line.sliced(colon + 1)).toByteArray()));
    return true;
}

// present and valid are separate so that a missing length, which is allowed, can be told from a
// bad one; value counts only when both are true.
struct LengthField {
    bool present = false;
    bool valid = true;
    qint64 value = 0;
};

// Every Content-Length (a list counts as repeats) must name the same number.
LengthField lengthField(const HttpHeaders& headers)
{
    LengthField field;
    for (const auto& [name, value] : headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& item : value.split(',')) {
            const std::optional<qint64> number = parseNumber(trimmed(item), 10);
            // The comparison starts with the second number: "5, 5" stays valid with 5, while "5,
            // 6" or "5," turns valid off for good.
            if (!number || (field.present && *number != field.value))
                field.valid = false;
            else
                field.value = *number;
            field.present = true;
        }
    }
    return field;
}

// Later fields overwrite earlier ones, so the final item of the last header counts: "gzip"
// followed by "chunked" gives "chunked".
std::optional<QByteArray> lastTransferCoding(const HttpHeaders& headers)
{
    std::optional<QByteArray> last;
    for (const auto& [name, value] : headers)
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            last = trimmed(value.split(',').last()).toByteArray();
    return last;
}

} // namespace

// Works in two passes: the first looks for the empty line and checks the size, the second parses.
// Until a whole head has parsed, buffer and head stay as they were, so after incomplete the caller
// adds bytes and calls again.
HeadStatus takeResponseHead(QByteArray& buffer, ResponseHead& head)
{
    qsizetype from = 0;
    for (;;) {
        const qsizetype newline = buffer.indexOf('\n', from);
        if (newline < 0)
            return buffer.size() > maxHeadSize ? HeadStatus::tooLarge : HeadStatus::incomplete;
        // Without this, a head that came in one large read would escape the limit, which the test
        // above applies only when no further newline is found.
        if (newline >= maxHeadSize)
            return HeadStatus::tooLarge;
        // An empty first line does not end the head; the second pass then rejects it as a status
        // line.
        if (lineAt(buffer, from, newline).isEmpty() && from > 0)
            break;
        from = newline + 1;
    }

    ResponseHead parsed;
    qsizetype at = 0;
    for (bool first = true;; first = false) {
        // The first pass proved that an empty line follows, so a newline is found here each time.
        const qsizetype newline = buffer.indexOf('\n', at);
        const QByteArrayView line = lineAt(buffer, at, newline);
        at = newline + 1;
        if (!first && line.isEmpty())
            break;
        if (first ? !parseStatusLine(line, parsed) : !parseHeaderLine(line, parsed.headers))
            return HeadStatus::malformed;
    }
    // at is now just past the empty line, so what stays in buffer begins with the body.
    buffer.remove(0, at);
    head = std::move(parsed);
    return HeadStatus::complete;
}

// Compares whole comma-separated items, so "keep-alive, Upgrade" matches the token "upgrade" but
// not "up".
bool connectionHasToken(const HttpHeaders& headers, QByteArrayView token)
{
    for (const auto& [name, value] : headers) {
        if (name.compare("Connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& item : value.split(','))
            if (trimmed(item).compare(token, Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

// Tells what the header claims, not how the body is framed: a chunked answer or one to HEAD may
// still give a value here.
std::optional<qint64> declaredLength(const HttpHeaders& headers)
{
    const LengthField field = lengthField(headers);
    if (!field.present || !field.valid)
        return std::nullopt;
    return field.value;
}

// A length beyond the limit sets tooLarge_ at once, so take refuses it before moving a byte. Kind
// none and length 0 are done from the start, without waiting for input.
BodyDecoder::BodyDecoder(Kind kind, qint64 limit, qint64 length)
    : kind_(kind), room_(limit), tooLarge_(kind == Kind::length && length > limit), remaining_(length),
      done_(kind == Kind::none || (kind == Kind::length && length == 0))
{
}

// The order of the tests matters: method and status first, then the transfer coding, then the
// length, and last the close. So a 204 with Content-Length 5 has no body, and a chunked answer
// ignores even an unreadable length.
std::optional<BodyDecoder> BodyDecoder::forResponse(const QByteArray& method, const ResponseHead& head, qint64 limit)
{
    const int status = head.status;
    if (method == "HEAD" || status < 200 || status == 204 || status == 304)
        return BodyDecoder(Kind::none, limit);
    // A transfer coding outranks any length; one that does not end in chunked runs to the close.
    if (const std::optional<QByteArray> coding = lastTransferCoding(head.headers))
        return BodyDecoder(coding->compare("chunked", Qt::CaseInsensitive) == 0 ? Kind::chunked : Kind::untilClose,
                           limit);
    const LengthField length = lengthField(head.headers);
    if (!length.valid)
        return std::nullopt;
    return length.present ? BodyDecoder(Kind::length, limit, length.value) : BodyDecoder(Kind::untilClose, limit);
}

BodyDecoder::Status BodyDecoder::take(QByteArray& buffer, QByteArray& out)
{
    // Makes the verdict stick: later calls return it without touching the buffer.
    if (tooLarge_)
        return Status::tooLarge;
    switch (kind_) {
    case Kind::none:
        return Status::done;
    case Kind::length:
        return takeLength_(buffer, out);
    case Kind::chunked:
        return takeChunked_(buffer, out);
    case Kind::untilClose:
        return takeUntilClose_(buffer, out);
    }
    return Status::malformed;
}

BodyDecoder::Status BodyDecoder::takeLength_(QByteArray& buffer, QByteArray& out)
{
    // remaining_ never exceeds room_: a length or chunk size beyond it is refused before its bytes are read.
    const qsizetype count = qsizetype(std::min<qint64>(remaining_, buffer.size()));
    // A buffer that holds no more than is still needed is taken whole; otherwise the rest stays.
    // With remaining_ 3 and "abcde", "abc" moves and "de" stays.
    if (count == buffer.size()) {
        out += buffer;
        buffer.clear();
    } else {
        out += QByteArrayView(buffer).first(count);
        buffer.remove(0, count);
    }
    remaining_ -= count;
    room_ -= count;
    done_ = remaining_ == 0;
    return done_ ? Status::done : Status::more;
}

// Does not return done, as only the close ends such a body; the caller learns that from
// endsAtClose(). With room_ 10, ten bytes give more and an eleventh gives tooLarge.
BodyDecoder::Status BodyDecoder::takeUntilClose_(QByteArray& buffer, QByteArray& out)
{
    // What fits is taken first, so the body reads the same however its bytes arrive.
    const qsizetype count = qsizetype(std::min<qint64>(room_, buffer.size()));
    out += QByteArrayView(buffer).first(count);
    buffer.remove(0, count);
    room_ -= count;
    if (buffer.isEmpty())
        return Status::more;
    tooLarge_ = true;
    return Status::tooLarge;
}

// A state machine whose place is kept in members, so it can stop at any byte and go on in the next
// call. A five-byte chunk and the closing zero chunk run through sizeLine, data, dataEnd,
// sizeLine, trailers and done.
BodyDecoder::Status BodyDecoder::takeChunked_(QByteArray& buffer, QByteArray& out)
{
    for (;;) {
        switch (chunkState_) {
        case ChunkState::sizeLine: {
            const qsizetype newline = buffer.indexOf('\n');
            if (newline < 0)
                return buffer.size() > maxChunkLine ? Status::malformed : Status::more;
            if (newline > maxChunkLine)
                return Status::malformed;
            QByteArrayView line = lineAt(buffer, 0, newline);
            if (const qsizetype extensions = line.indexOf(';'); extensions >= 0)
                line = line.first(extensions);
            const std::optional<qint64> size = parseNumber(trimmed(line), 16);
            if (!size)
                return Status::malformed;
            // room_ shrinks as data is taken, so this bounds the sum of the chunks: with limit 10,
            // chunks of 6 and 5 fail at the second, as 5 > 4.
            if (*size > room_) {
                tooLarge_ = true;
                return Status::tooLarge;
            }
            buffer.remove(0, newline + 1);
            remaining_ = *size;
            chunkState_ = *size == 0 ? ChunkState::trailers : ChunkState::data;
            break;
        }
        case ChunkState::data: {
            // Without this return an empty buffer would loop here forever, as nothing would change
            // the state.
            if (buffer.isEmpty())
                return Status::more;
            takeLength_(buffer, out);
            // takeLength_ sets done_ when its count runs out, but here that ends just one chunk;
            // the body ends after the trailers.
            done_ = false;
            if (remaining_ == 0)
                chunkState_ = ChunkState::dataEnd;
            break;
        }
        // A lone CR may be the first half of a split CRLF, so it waits for more instead of
        // failing.
        case ChunkState::dataEnd:
            if (buffer.startsWith("\r\n"))
                buffer.remove(0, 2);
            else if (buffer.startsWith('\n'))
                buffer.remove(0, 1);
            else if (buffer.isEmpty() || buffer == "\r")
                return Status::more;
            else
                return Status::malformed;
            chunkState_ = ChunkState::sizeLine;
            break;
        case ChunkState::trailers: {
            // Trailer fields are read past and dropped; only their end matters.
            const qsizetype newline = buffer.indexOf('\n');
            // trailerBytes_ counts lines already removed, so the limit covers the whole trailer
            // section, not just what is buffered now.
            if (newline < 0)
                return trailerBytes_ + buffer.size() > maxHeadSize ? Status::malformed : Status::more;
            trailerBytes_ += newline + 1;
            // Must be worked out before the removal, because lineAt returns a view into buffer.
            const bool end = lineAt(buffer, 0, newline).isEmpty();
            buffer.remove(0, newline + 1);
            if (trailerBytes_ > maxHeadSize)
                return Status::malformed;
            if (end) {
                chunkState_ = ChunkState::done;
                done_ = true;
            }
            break;
        }
        // Also reached when take is called again after the end; further bytes stay in buffer.
        case ChunkState::done:
            return Status::done;
        }
    }
}

} // namespace matrix::http1
