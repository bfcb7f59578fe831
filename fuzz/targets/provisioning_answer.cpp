// The homeserver's answers during sign-in, through the steps provision() takes with them: the log-in
// answer ("login <status>") and the provisioning answer ("provision <status>").
//
// Rules checked beyond "no crash": every failure is one of the program's own errors with a message
// for the user; a session or an AI account comes only from a 200 answer.

#include "fuzz_support.h"
#include "http_answer.h"

#include "core/provisioning/provisioning.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<zelvo::fuzz::HttpAnswer> answer = zelvo::fuzz::readHttpAnswer(zelvo::fuzz::textOf(data, size));
    if (!answer || (answer->kind != "login" && answer->kind != "provision"))
        return 0;
    try {
        if (answer->kind == "login")
            zelvo::detail::readLoginAnswer(answer->response);
        else
            zelvo::detail::readProvisionAnswer(answer->response);
    } catch (const zelvo::Error& error) {
        if (error.message().isEmpty())
            zelvo::fuzz::broken("a sign-in failure without a message");
        return 0;
    }
    if (answer->response.status != 200)
        zelvo::fuzz::broken("an answer other than 200 was taken", std::to_string(answer->response.status));
    return 0;
}
