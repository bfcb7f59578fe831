// The bytes a homeserver connection delivers after a request, through the response head parser and
// the body's framing. The first byte picks the request: 'H' HEAD, 'L' GET whose body may have at most
// smallBodyLimit bytes, anything else GET with the default body limit.
//
// Rules checked beyond "no crash":
//  - the bytes give the same heads, body and end whether they arrive at once or one by one;
//  - no head is taken that is larger than the limit, and the body is never longer than the input;
//  - the body never goes beyond the request's body limit.

#include "fuzz_support.h"

#include "matrix/http/http1_parser.h"

#include <QByteArray>

namespace {

using namespace matrix::http1;
using zelvo::fuzz::broken;

constexpr qint64 smallBodyLimit = 64;

struct Reading {
    HeadStatus head = HeadStatus::incomplete;
    QList<int> statuses; // every head taken, interim ones included
    bool framed = false;
    BodyDecoder::Status body = BodyDecoder::Status::more;
    QByteArray bodyBytes;
};

// Feeds `wire` in pieces of `piece` bytes, as a client reads a socket.
Reading read(const QByteArray& method, qint64 bodyLimit, const QByteArray& wire, qsizetype piece)
{
    Reading reading;
    QByteArray buffer;
    std::optional<BodyDecoder> decoder;
    for (qsizetype from = 0; from < wire.size(); from += piece) {
        buffer += wire.mid(from, piece);
        while (!decoder) {
            const qsizetype before = buffer.size();
            ResponseHead head;
            reading.head = takeResponseHead(buffer, head);
            if (reading.head != HeadStatus::complete)
                break;
            if (before - buffer.size() > maxHeadSize)
                broken("a head larger than the limit was taken");
            reading.statuses << head.status;
            if (head.status < 200)
                continue;
            decoder = BodyDecoder::forResponse(method, head, bodyLimit);
            reading.framed = decoder.has_value();
            if (!decoder)
                return reading;
        }
        if (reading.head == HeadStatus::malformed || reading.head == HeadStatus::tooLarge)
            return reading;
        if (decoder) {
            reading.body = decoder->take(buffer, reading.bodyBytes);
            if (reading.body != BodyDecoder::Status::more)
                return reading;
        }
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = zelvo::fuzz::textOf(data, size);
    if (input.empty())
        return 0;
    const QByteArray method = input[0] == 'H' ? "HEAD" : "GET";
    const qint64 bodyLimit = input[0] == 'L' ? smallBodyLimit : matrix::HttpRequest::defaultBodyLimit;
    const QByteArray wire(input.data() + 1, qsizetype(input.size() - 1));

    const Reading whole = read(method, bodyLimit, wire, qMax<qsizetype>(wire.size(), 1));
    const Reading bytewise = read(method, bodyLimit, wire, 1);
    if (whole.head != bytewise.head || whole.statuses != bytewise.statuses || whole.framed != bytewise.framed)
        broken("the head depends on how the bytes arrived", input);
    if (whole.body != bytewise.body || whole.bodyBytes != bytewise.bodyBytes)
        broken("the body depends on how the bytes arrived", input);
    if (whole.bodyBytes.size() > wire.size())
        broken("the body is longer than the input", input);
    if (whole.bodyBytes.size() > bodyLimit)
        broken("the body goes beyond its limit", input);
    return 0;
}
