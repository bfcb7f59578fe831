#pragma once

#include "backends/backend.h"

namespace zelvo {

// The Anthropic messages API, with a pay-as-you-go API key.
class AnthropicApiBackend : public Backend {
public:
    AnthropicApiBackend(QString apiKey, QString model, QString apiBase = QStringLiteral("https://api.anthropic.com"));

    const QString& apiKey() const { return apiKey_; }
    const QString& model() const { return model_; }
    const QString& apiBase() const { return apiBase_; }

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

private:
    QString apiKey_;
    QString model_;
    QString apiBase_;
};

} // namespace zelvo
