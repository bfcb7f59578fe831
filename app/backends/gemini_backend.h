#pragma once

#include "backends/backend.h"

namespace zelvo {

// The Google Gemini API ("generateContent"); the key travels in the URL's query.
class GeminiBackend : public Backend {
public:
    GeminiBackend(QString apiKey, QString model,
                  QString apiBase = QStringLiteral("https://generativelanguage.googleapis.com/v1beta"));

    const QString& apiKey() const { return apiKey_; }
    const QString& model() const { return model_; }
    const QString& apiBase() const { return apiBase_; }

    QCoro::Task<void> verify() override;
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;

private:
    QUrl url_(const QString& path) const;

    QString apiKey_;
    QString model_;
    QString apiBase_;
};

} // namespace zelvo
