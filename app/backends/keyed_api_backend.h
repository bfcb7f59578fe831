#pragma once

#include "backends/backend.h"

namespace zelvo {

// A hosted AI service reached with the user's API key: what OpenAI, Gemini and Anthropic share.
class KeyedApiBackend : public Backend {
public:
    const QString& apiKey() const { return apiKey_; }
    const QString& model() const { return model_; }
    // Scheme and host (and base path) of the service; tests point it at 127.0.0.1.
    const QString& apiBase() const { return apiBase_; }

protected:
    KeyedApiBackend(QString apiKey, QString model, QString apiBase)
        : apiKey_(std::move(apiKey)), model_(std::move(model)), apiBase_(std::move(apiBase))
    {
    }

private:
    const QString apiKey_;
    const QString model_;
    const QString apiBase_;
};

} // namespace zelvo
