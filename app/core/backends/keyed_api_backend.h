#pragma once

#include "core/backends/backend.h"
#include "core/backends/http_answer_limits.h"

namespace zelvo {

// A hosted AI service reached with the user's API key: what OpenAI, Gemini and Anthropic share.
class KeyedApiBackend : public Backend {
public:
    const QString& apiKey() const { return apiKey_; }
    const QString& model() const { return model_; }
    // Scheme and host (and base path) of the service; tests point it at 127.0.0.1.
    const QString& apiBase() const { return apiBase_; }
    // How long the service may send nothing before a request is given up; tests shorten it.
    std::chrono::milliseconds silenceLimit() const { return silenceLimit_; }

protected:
    KeyedApiBackend(QString apiKey, QString model, QString apiBase, std::chrono::milliseconds silenceLimit)
        : apiKey_(std::move(apiKey)),
          model_(std::move(model)),
          apiBase_(std::move(apiBase)),
          silenceLimit_(silenceLimit)
    {
    }

private:
    const QString apiKey_;
    const QString model_;
    const QString apiBase_;
    const std::chrono::milliseconds silenceLimit_;
};

} // namespace zelvo
