#pragma once

#include <QCoroTask>
#include <QDialog>

#include <optional>

namespace zelvo {

// The question before an action that cannot be undone: "Abbrechen" answers no, the action's own
// button yes, and closing it any other way (Escape) gives no answer.
class Confirmation : public QDialog {
    Q_OBJECT
public:
    enum Answer { noAnswer = QDialog::Rejected, yes = 2, no = 3 };

    struct Question {
        QString title;
        QString text;
        QString confirmLabel;
    };
    // Before the owner's chat is replaced, and before the AI account is signed out.
    static Question resetChat();
    static Question signOut();

    Confirmation(QWidget* parent, const Question& question);

    // Opens the dialog modally over `parent` without a nested event loop and waits for it to close.
    static QCoro::Task<std::optional<bool>> ask(QWidget* parent, Question question);
};

} // namespace zelvo
