#pragma once

#include "core/backends/keyed_api_backend.h"
#include "core/net/http_exchange.h"

namespace zelvo {

// The Google Gemini API ("generateContent"); the key travels in the URL's query.
class GeminiBackend : public KeyedApiBackend {
public:
    GeminiBackend(QString apiKey, QString model,
                  QString apiBase = QStringLiteral("https://generativelanguage.googleapis.com/v1beta"),
                  std::chrono::milliseconds silenceLimit = httpBackendSilenceLimit);

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

    // What run() makes of the service's answer: the reply text (trimmed, never empty) or the
    // BackendError or GeneralError that run() throws.
    static QString answerOf(const ExchangeResponse& response);

private:
    QUrl url_(const QString& path) const;
};

} // namespace zelvo
