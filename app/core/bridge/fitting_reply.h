#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace matrix {
class Client;
}

namespace zelvo::detail {

// Sends `text` so that it fits one event: cut to the reply length with its Markdown rendering; when
// that is too large, without the rendering; then cut shorter and shorter (the cut note kept) until it
// fits. Throws what the last attempt threw (a MatrixError 413 when nothing fits). `transactionIds`,
// when given, names the transaction of each attempt.
QCoro::Task<void> sendFittingReply(matrix::Client& client, QString roomId, QString text,
                                   std::function<QString(int attempt)> transactionIds = {});

// Whether `error` is a refusal for size, by the client itself or by the homeserver.
bool isTooLarge(std::exception_ptr error);

} // namespace zelvo::detail
