#pragma once

#include "backends/keyed_api_backend.h"

namespace zelvo {

// The OpenAI chat-completions API, with the user's API key.
class OpenAiBackend : public KeyedApiBackend {
public:
    OpenAiBackend(QString apiKey, QString model, QString apiBase = QStringLiteral("https://api.openai.com"));

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

private:
    QByteArray authorization_() const;
};

} // namespace zelvo
