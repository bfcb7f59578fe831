/*
 * Holds the German notices posted in the owner's chat and builds those that depend on a device or
 * a count. The fixed texts are constants that other code sends as they are. Names chosen by others
 * pass through oneShortLine before they are put into a sentence, so they cannot add lines to a
 * notice.
 */
#include "core/bridge/owner_notices.h"

#include "core/platform/platform_texts.h"

#include "matrix/device_identity.h"

namespace zelvo::detail {
namespace {

constexpr qsizetype maxSessionNameLength = 64;

} // namespace

QString oneShortLine(const QString& text, qsizetype maxLength)
{
    // Cut before cleaning, so the loop below handles at most `maxLength` units however long the
    // input is; cleaning can only shorten the line further.
    QString line = text.left(maxLength);
    // Half a character pair would not survive the trip to UTF-8.
    if (!line.isEmpty() && line.back().isHighSurrogate())
        line.chop(1);
    // Line breaks and invisible format characters become spaces rather than vanish, so words stay
    // apart; simplified() then trims the ends and folds each run of spaces into one.
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
            || c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    return line.simplified();
}

const QString busyText = QStringLiteral("⏳ Agent arbeitet noch — bitte warten.");

const QString tooLargeText =
    QStringLiteral("❌ Fehler: Die Antwort war auch gekürzt zu groß für eine Matrix-Nachricht und wurde nicht gesendet.");

const QString onlyEncryptedText =
    QStringLiteral("🔒 Die KI antwortet nur im verschlüsselten Chat — Nachrichten in diesem unverschlüsselten Raum "
                   "werden nicht weitergegeben.");

const QString undecryptableText =
    QStringLiteral("⚠️ Eine Nachricht konnte nicht entschlüsselt werden — bitte sende sie noch einmal.");

const QString interruptedText = QStringLiteral(
    "⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde nicht beantwortet. Bitte sende sie noch einmal.");

QString refusedSessionText(const matrix::DeviceIdentity& device)
{
    const QString id = oneShortLine(device.deviceId, maxSessionNameLength);
    const QString name = oneShortLine(device.displayName, maxSessionNameLength);
    // A name of nothing but spaces or control characters is empty by now, and the device ID stands
    // alone.
    const QString session = name.isEmpty() ? id : quoted(name) + QStringLiteral(" (") + id + QLatin1Char(')');
    return QStringLiteral("⚠️ Deine Sitzung ") + session
         + QStringLiteral(" ist nicht verifiziert — ihre Nachrichten werden nicht weitergegeben. Verifiziere sie von "
                          "einer anderen, schon verifizierten Sitzung aus und sende die Nachricht dann noch einmal.");
}

QString missedWhileStoppedText(int count)
{
    // tellMissed passes only counts that accept() has raised, so `count` is at least 1 there.
    if (count == 1)
        return QStringLiteral("⏸️ Eine Nachricht kam an, während die Brücke gestoppt war — sie wird nicht beantwortet. "
                              "Schick sie bitte noch einmal, wenn du die Antwort noch brauchst.");
    return QStringLiteral("⏸️ %1 Nachrichten kamen an, während die Brücke gestoppt war — sie werden nicht beantwortet. "
                          "Schick bitte noch einmal, was du davon noch brauchst.")
        .arg(count);
}

} // namespace zelvo::detail
