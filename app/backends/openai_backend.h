#pragma once

#include "backends/backend.h"

namespace zelvo {

// The OpenAI chat-completions API, with the user's API key.
class OpenAiBackend : public Backend {
public:
    OpenAiBackend(QString apiKey, QString model, QString apiBase = QStringLiteral("https://api.openai.com"));

    const QString& apiKey() const { return apiKey_; }
    const QString& model() const { return model_; }
    const QString& apiBase() const { return apiBase_; }

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

private:
    QByteArray authorization_() const;

    QString apiKey_;
    QString model_;
    QString apiBase_;
};

} // namespace zelvo
