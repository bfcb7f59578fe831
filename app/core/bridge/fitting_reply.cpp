#include "core/bridge/fitting_reply.h"

#include "core/bridge/reply_length.h"

#include "matrix/client.h"
#include "matrix/matrix_error.h"

namespace zelvo::detail {
namespace {

// Below this a reply that still does not fit is not worth cutting further.
constexpr qsizetype shortestCut = 1024;

} // namespace

bool isTooLarge(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const matrix::MatrixError& refusal) {
        return refusal.status() == 413 || refusal.errcode() == QLatin1String("M_TOO_LARGE");
    } catch (...) {
        return false;
    }
}

QCoro::Task<void> sendFittingReply(matrix::Client& client, QString roomId, QString text,
                                   std::function<QString(int attempt)> transactionIds)
{
    using Format = matrix::Client::TextFormat;
    qsizetype units = maxReplyUnits;
    Format format = Format::markdown;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr refused;
        // Named, not a temporary of a conditional inside the co_await: GCC 12 destroys such a
        // temporary twice when it is passed to a coroutine by value.
        const QString transactionId = transactionIds ? transactionIds(attempt) : QString();
        try {
            co_await client.sendText(roomId, cutToReplyLength(text, units), format, transactionId);
            co_return;
        } catch (...) {
            refused = std::current_exception();
        }
        // Plain text needs no HTML copy of itself; after that only a shorter text helps.
        const bool shorter = format == Format::plain;
        if (!isTooLarge(refused) || (shorter && (units <= shortestCut || text.size() <= shortestCut)))
            std::rethrow_exception(refused);
        if (shorter)
            units = std::min(units, text.size()) * 3 / 4;
        format = Format::plain;
    }
}

} // namespace zelvo::detail
