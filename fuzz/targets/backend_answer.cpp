// An AI service's answer to a chat request, through the answer step of the backend the input's first
// word names (ollama, openai, gemini, anthropic): the same code run() uses after its request.
//
// Rules checked beyond "no crash": the outcome is reply text (trimmed, never empty) or a BackendError
// or GeneralError, nothing else; any status from 300 on is a BackendError.

#include "fuzz_support.h"
#include "http_answer.h"

#include "core/backends/anthropic_api_backend.h"
#include "core/backends/gemini_backend.h"
#include "core/backends/ollama_backend.h"
#include "core/backends/openai_backend.h"

namespace {

using AnswerStep = QString (*)(const zelvo::ExchangeResponse&);

AnswerStep stepOf(std::string_view kind)
{
    if (kind == "ollama")
        return &zelvo::OllamaBackend::answerOf;
    if (kind == "openai")
        return &zelvo::OpenAiBackend::answerOf;
    if (kind == "gemini")
        return &zelvo::GeminiBackend::answerOf;
    if (kind == "anthropic")
        return &zelvo::AnthropicApiBackend::answerOf;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<zelvo::fuzz::HttpAnswer> answer = zelvo::fuzz::readHttpAnswer(zelvo::fuzz::textOf(data, size));
    const AnswerStep step = answer ? stepOf(answer->kind) : nullptr;
    if (!step)
        return 0;
    QString text;
    try {
        text = step(answer->response);
    } catch (const zelvo::BackendError&) {
        return 0;
    } catch (const zelvo::GeneralError&) {
        if (answer->response.status >= 300)
            zelvo::fuzz::broken("a failure status gave no BackendError");
        return 0;
    }
    if (answer->response.status >= 300)
        zelvo::fuzz::broken("a failure status gave an answer");
    if (text.isEmpty() || text != text.trimmed())
        zelvo::fuzz::broken("the answer is empty or not trimmed", text.toStdString());
    return 0;
}
