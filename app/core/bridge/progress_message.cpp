/*
 * Posts and edits one progress message from a single coroutine, follow_, which the constructor
 * starts. It sleeps until the timer, end() or conclude() wakes it, then reads the flags they set
 * to decide what to do next. The caller calls end() when the backend is done, sends the answer,
 * and then awaits conclude(), which lets the outcome edit go out.
 */
#include "core/bridge/progress_message.h"

#include "core/backends/run_control.h"
#include "core/bridge/progress_text.h"
#include "common/diagnostics.h"
#include "common/errors.h"

#include "matrix/client.h"


namespace zelvo::detail {
namespace {

// A notice never mentions anyone: "m.mentions" present and empty keeps clients from reading mentions
// out of a step's text.
nlohmann::json notice(const QString& text)
{
    return {{"msgtype", "m.notice"}, {"body", text.toStdString()}, {"m.mentions", nlohmann::json::object()}};
}

} // namespace

ProgressMessage::ProgressMessage(RunHandle run, QString roomId, const RunControl& control, ProgressPace pace,
                                 ProgressKind kind)
    : run_(std::move(run)), roomId_(std::move(roomId)), control_(control), pace_(pace), kind_(kind)
{
    clock_.start();
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { wake_(); });
    following_ = follow_();
}

QCoro::Task<void> ProgressMessage::conclude()
{
    end(Outcome::failed);
    // Set before the wake-up, since follow_() checks it as soon as it resumes. If follow_() is in
    // the middle of a send, nothing is woken and it finds the flag afterwards.
    concluded_ = true;
    wake_();
    co_await std::move(following_);
}

void ProgressMessage::end(Outcome outcome)
{
    if (outcome_)
        return;
    outcome_ = outcome;
    // Frozen here, so the outcome tells the backend's time without the time spent sending the
    // answer.
    endedAfter_ = elapsed_();
    timer_.stop();
    wake_();
}

// Resumed at once, not through the event loop: a wake-up can never reach follow_() at another wait.
void ProgressMessage::wake_()
{
    // Cleared before resuming: follow_() may reach its next wait and store a new handle before
    // resume() returns.
    if (const std::coroutine_handle<> waiting = std::exchange(waiting_, {}))
        waiting.resume();
}

std::chrono::milliseconds ProgressMessage::elapsed_() const { return std::chrono::milliseconds(clock_.elapsed()); }

QString ProgressMessage::text_() const
{
    if (!outcome_)
        return workingText(kind_, elapsed_(), control_.steps(), control_.lastStep());
    switch (*outcome_) {
    case Outcome::finished:
        return finishedText(endedAfter_, control_.steps());
    case Outcome::failed:
        return failedText(endedAfter_);
    case Outcome::stopped:
        break;
    }
    return stoppedText(endedAfter_);
}

QCoro::Task<void> ProgressMessage::follow_()
{
    co_await waitUntilDue_(pace_.threshold);
    // With the default threshold of 5 s, a run that ends after 3 s leaves here and posts nothing.
    if (outcome_)
        co_return;
    shown_ = text_();
    eventId_ = co_await send_(notice(shown_));
    if (eventId_.isEmpty())
        co_return;
    // The last edit, the outcome, is always left to send.
    while (!outcome_) {
        co_await waitUntilDue_(pace_.spacing);
        // With `maxEdits` at 60, this loop sends at most 59 edits and then only waits for the end.
        if (outcome_ || edits_ >= pace_.maxEdits - 1)
            continue;
        const QString text = text_();
        if (text != shown_)
            co_await edit_(text);
    }
    while (!concluded_)
        co_await Wake{this};
    if (edits_ < pace_.maxEdits)
        co_await edit_(text_());
}

QCoro::Task<void> ProgressMessage::waitUntilDue_(std::chrono::milliseconds delay)
{
    // The wake-up from end() has already passed by now, so waiting would only delay the outcome.
    if (outcome_)
        co_return;
    timer_.start(delay);
    co_await Wake{this};
}

QCoro::Task<void> ProgressMessage::edit_(QString text)
{
    nlohmann::json content = notice(QStringLiteral("* ") + text);
    content["m.new_content"] = notice(text);
    content["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", eventId_.toStdString()}};
    // Counted before the send, so a failed edit uses up the allowance too.
    ++edits_;
    if (!(co_await send_(std::move(content))).isEmpty())
        shown_ = text;
}

QCoro::Task<QString> ProgressMessage::send_(nlohmann::json content)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return QString();
    // Named: GCC 12 cannot take a temporary inside a co_await.
    const QString type = QStringLiteral("m.room.message");
    try {
        co_return co_await run->client->sendEvent(roomId_, type, content);
    } catch (...) {
        diagnostic(QStringLiteral("ZELVO-FORTSCHRITT nicht gesendet: ") + errorText(std::current_exception()));
    }
    co_return QString();
}

} // namespace zelvo::detail
