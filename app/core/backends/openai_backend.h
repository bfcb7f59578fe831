#pragma once

#include "core/backends/keyed_api_backend.h"
#include "core/net/http_exchange.h"

namespace zelvo {

// The OpenAI chat-completions API, with the user's API key.
class OpenAiBackend : public KeyedApiBackend {
public:
    OpenAiBackend(QString apiKey, QString model, QString apiBase = QStringLiteral("https://api.openai.com"),
                  std::chrono::milliseconds silenceLimit = httpBackendSilenceLimit);

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

    // What run() makes of the service's answer: the reply text (trimmed, never empty) or the
    // BackendError or GeneralError that run() throws.
    static QString answerOf(const ExchangeResponse& response);

private:
    QByteArray authorization_() const;
};

} // namespace zelvo
