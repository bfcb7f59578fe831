#pragma once

#include <QCoroTask>
#include <QDialog>

#include <optional>

namespace zelvo {

// The question before the owner's chat is replaced: "Abbrechen" answers no, "Zurücksetzen" yes,
// and closing it any other way (Escape) gives no answer.
class ResetConfirmation : public QDialog {
    Q_OBJECT
public:
    enum Answer { noAnswer = QDialog::Rejected, yes = 2, no = 3 };

    explicit ResetConfirmation(QWidget* parent);

    // Opens the dialog modally over `parent` without a nested event loop and waits for it to close.
    static QCoro::Task<std::optional<bool>> ask(QWidget* parent);
};

} // namespace zelvo
