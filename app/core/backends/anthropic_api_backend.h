#pragma once

#include "core/backends/keyed_api_backend.h"
#include "core/net/http_exchange.h"

namespace zelvo {

// The Anthropic messages API, with a pay-as-you-go API key.
class AnthropicApiBackend : public KeyedApiBackend {
public:
    AnthropicApiBackend(QString apiKey, QString model, QString apiBase = QStringLiteral("https://api.anthropic.com"),
                        std::chrono::milliseconds silenceLimit = httpBackendSilenceLimit);

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

    // What run() makes of the service's answer: the reply text (trimmed, never empty) or the
    // BackendError or GeneralError that run() throws.
    static QString answerOf(const ExchangeResponse& response);
};

} // namespace zelvo
