#pragma once

#include "core/backends/backend.h"
#include "core/backends/http_answer_limits.h"
#include "core/net/http_exchange.h"

#include <chrono>

namespace zelvo {

// A local (or remote) Ollama server, asked through its chat API.
class OllamaBackend : public Backend {
public:
    OllamaBackend(QString baseUrl, QString model,
                  std::chrono::milliseconds verifyTimeLimit = std::chrono::seconds(5),
                  std::chrono::milliseconds silenceLimit = httpBackendSilenceLimit);

    const QString& baseUrl() const { return baseUrl_; }
    const QString& model() const { return model_; }
    std::chrono::milliseconds verifyTimeLimit() const { return verifyTimeLimit_; }
    // How long Ollama may send nothing before a request is given up; tests shorten it.
    std::chrono::milliseconds silenceLimit() const { return silenceLimit_; }
    // `baseUrl` without any trailing "/"; every request path is appended to it.
    QString base() const;

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

    // What run() makes of the service's answer: the reply text (trimmed, never empty) or the
    // BackendError or GeneralError that run() throws.
    static QString answerOf(const ExchangeResponse& response);

private:
    QString baseUrl_;
    QString model_;
    std::chrono::milliseconds verifyTimeLimit_;
    std::chrono::milliseconds silenceLimit_;
};

} // namespace zelvo
