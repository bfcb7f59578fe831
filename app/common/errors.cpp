/*
 * Turns an exception into the text the user reads: the program's own errors are tried first, then
 * a cancellation, then the Matrix library's failures, with what() as the last resort.
 */
#include "common/errors.h"

#include "base/cancelled.h"
#include "common/matrix_error_text.h"

namespace zelvo {

Error::Error(QString message) : message_(std::move(message)) {}

const char* Error::what() const noexcept
{
    // Built on first use and kept in the object, because the returned pointer must stay valid
    // after the call returns.
    if (what_.isEmpty())
        what_ = textForm().toUtf8();
    return what_.constData();
}

QString errorText(const std::exception& error)
{
    if (auto* own = dynamic_cast<const Error*>(&error))
        return own->textForm();
    if (dynamic_cast<const base::Cancelled*>(&error))
        return QStringLiteral("Anfrage abgebrochen");
    if (std::optional<QString> text = matrixErrorText(error))
        return *text;
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unbekannter Fehler");
    }
}

} // namespace zelvo
