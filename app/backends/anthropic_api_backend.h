#pragma once

#include "backends/keyed_api_backend.h"

namespace zelvo {

// The Anthropic messages API, with a pay-as-you-go API key.
class AnthropicApiBackend : public KeyedApiBackend {
public:
    AnthropicApiBackend(QString apiKey, QString model, QString apiBase = QStringLiteral("https://api.anthropic.com"));

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;
};

} // namespace zelvo
