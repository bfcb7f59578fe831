#pragma once

#include <QObject>
#include <QString>

namespace zelvo {

// Follows one backend run from outside: the steps it reports while it works, and a stop asked for (the
// owner's 🛑 in the chat, „Antwort abbrechen“ in the window). A backend that works in no visible steps
// reports none; one that cannot be stopped ignores the stop and ends as it would have.
class RunControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Called by the backend for each step, already shortened and free of control characters.
    void reportStep(const QString& step);
    int steps() const { return steps_; }
    const QString& lastStep() const { return lastStep_; }

    // Asks the run to end; a run that ends because of it throws RunStopped (backend.h). Only the first
    // call counts.
    void stop();
    bool stopAsked() const { return stopAsked_; }

Q_SIGNALS:
    void stepTaken(const QString& step);
    void stopRequested();

private:
    int steps_ = 0;
    QString lastStep_;
    bool stopAsked_ = false;
};

} // namespace zelvo
