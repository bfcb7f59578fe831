/*
 * Gives the Matrix library's exceptions their German wording. matrixErrorText() finds the class of
 * the exception with a chain of dynamic_casts and hands the object to the helper for that class;
 * the transport, client, crypto and store helpers then switch over its kind. Where the kind alone
 * says too little, the exception's detail or limit is worked into the text. An exception of a
 * class not tested here yields nullopt, which lets errorText() go on to its own fallback.
 */
#include "common/matrix_error_text.h"

#include "matrix/client_error.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/http/http_types.h"
#include "matrix/matrix_error.h"
#include "matrix/store/store_error.h"

namespace zelvo {
namespace {

// `message` comes in separately from `error`, so that the caller can put its own wording in place
// of the homeserver's. Status 403, errcode M_FORBIDDEN and message "No" give "Homeserver
// antwortete mit HTTP 403 (M_FORBIDDEN): No"; with errcode and message both empty, only the part
// up to the number remains.
QString homeserverText(const matrix::MatrixError& error, const QString& message)
{
    QString text = QStringLiteral("Homeserver antwortete mit HTTP %1").arg(error.status());
    if (!error.errcode().isEmpty())
        text += QStringLiteral(" (%1)").arg(error.errcode());
    // Joined with + and not through arg(), so a "%1" inside the message stays as it is.
    if (!message.isEmpty())
        text += QStringLiteral(": ") + message;
    return text;
}

QString transportText(const matrix::HttpTransportError& error)
{
    using Kind = matrix::HttpTransportError::Kind;
    constexpr qint64 mebibyte = 1024 * 1024;
    // The switch has no default, so a compiler that checks enum switches can point out a kind
    // added to the library but not worded here. The same holds for the three switches below.
    switch (error.kind()) {
    case Kind::connection:
        return QStringLiteral("Verbindungsfehler: ") + error.detail();
    case Kind::closed:
        return QStringLiteral("Verbindungsfehler: Der Server hat die Verbindung geschlossen");
    case Kind::closedEarly:
        return QStringLiteral("Verbindungsfehler: Der Server hat die Verbindung vorzeitig geschlossen");
    case Kind::unexpectedData:
        return QStringLiteral("Verbindungsfehler: unerwartete Daten");
    case Kind::malformedAnswer:
        return QStringLiteral("Verbindungsfehler: ungültige Antwort des Servers");
    case Kind::headTooLarge:
        return QStringLiteral("Verbindungsfehler: Kopfzeilen der Antwort zu lang");
    case Kind::bodyTooLarge:
        // The limit is shown in MiB only when it is a whole number of them, so the figure is never
        // rounded: 8388608 becomes "8 MiB", while 1572864 (one and a half) becomes "1572864
        // Bytes". The first condition keeps 0, which also divides without remainder, at "0 Bytes".
        return QStringLiteral("Verbindungsfehler: Die Antwort des Servers ist größer als ")
            + (error.limit() >= mebibyte && error.limit() % mebibyte == 0
                   ? QString::number(error.limit() / mebibyte) + QStringLiteral(" MiB")
                   : QString::number(error.limit()) + QStringLiteral(" Bytes"));
    case Kind::timeout:
        return QStringLiteral("Zeitüberschreitung der Anfrage");
    case Kind::invalidUrl:
        return QStringLiteral("Verbindungsfehler: keine gültige HTTP-Adresse");
    case Kind::invalidHeader:
        return QStringLiteral("Ungültige Kopfzeile in der Anfrage");
    }
    // Reached only when kind() holds none of the values listed above; the library's own message is
    // then better than no text.
    return QString::fromUtf8(error.what());
}

// Only unknownRoom needs the detail, to say which room was meant; the other kinds are complete
// sentences or phrases of their own.
QString clientText(const matrix::ClientError& error)
{
    using Kind = matrix::ClientError::Kind;
    switch (error.kind()) {
    case Kind::unknownRoom:
        return QStringLiteral("Unbekannter Raum: ") + error.detail();
    case Kind::noStoredSession:
        return QStringLiteral("Keine gespeicherte Sitzung vorhanden");
    case Kind::encryptionNotRunning:
        return QStringLiteral("Senden in einen verschlüsselten Raum ohne Verschlüsselung ist nicht möglich.");
    case Kind::answerNotJson:
        return QStringLiteral("Ungültige Antwort des Homeservers (kein JSON)");
    case Kind::badWhoamiAnswer:
        return QStringLiteral("Ungültige Antwort des Homeservers auf whoami");
    case Kind::badCreateRoomAnswer:
        return QStringLiteral("Ungültige Antwort des Homeservers auf createRoom");
    case Kind::badSendAnswer:
        return QStringLiteral("Ungültige Antwort des Homeservers auf das Senden");
    case Kind::syncWithoutNextBatch:
        return QStringLiteral("Sync-Antwort ohne next_batch");
    }
    return QString::fromUtf8(error.what());
}

// The detail is used for two kinds: olm, where it is the whole message after the prefix, and
// libraryVersion, where it stands in the middle of the sentence.
QString cryptoText(const matrix::crypto::CryptoError& error)
{
    using Kind = matrix::crypto::CryptoError::Kind;
    switch (error.kind()) {
    case Kind::olm:
        return QStringLiteral("Olm: ") + error.detail();
    case Kind::unexpectedKeyList:
        return QStringLiteral("Olm: unerwartete Schlüsselliste");
    case Kind::libraryVersion:
        // A detail of "2.3.1" reads "Olm-Bibliothek in Version 2.3.1 wird nicht unterstützt
        // (erwartet 3.x)".
        return QStringLiteral("Olm-Bibliothek in Version ") + error.detail()
            + QStringLiteral(" wird nicht unterstützt (erwartet 3.x)");
    case Kind::libraryUnusable:
        return QStringLiteral("Olm-Bibliothek lässt sich nicht verwenden");
    case Kind::crossSigningSeedMissing:
        return QStringLiteral("Cross-Signing-Saat fehlt");
    case Kind::seedLength:
        return QStringLiteral("Signierschlüssel: Saat mit falscher Länge");
    case Kind::deviceWithoutKeys:
        return QStringLiteral("Gerät ohne Schlüssel");
    case Kind::signedFloat:
        return QStringLiteral("Signierte Daten enthalten eine Gleitkommazahl");
    case Kind::signedNumberTooLarge:
        return QStringLiteral("Signierte Daten enthalten eine zu große Zahl");
    case Kind::signedTooDeep:
        return QStringLiteral("Signierte Daten sind zu tief verschachtelt");
    case Kind::signedNotUtf8:
        return QStringLiteral("Signierte Daten sind kein gültiges UTF-8");
    case Kind::roomKeyDiscarded:
        return QStringLiteral("Der Raumschlüssel wurde während des Sendens verworfen");
    case Kind::roomKeyNotShared:
        return QStringLiteral("Der Raumschlüssel ließ sich nicht verteilen, die Mitglieder ändern sich laufend.");
    case Kind::deviceKeysLost:
        // The two literals are joined into one string, so the blank at the end of the first is
        // what separates the words.
        return QStringLiteral("Die Schlüssel dieses Geräts sind verloren, der Homeserver kennt noch die alten "
                              "— bitte abmelden und neu anmelden.");
    case Kind::noDeviceToVerify:
        return QStringLiteral("Von diesem Konto ist kein Gerät bekannt, das sich verifizieren ließe");
    }
    return QString::fromUtf8(error.what());
}

// The detail is shown for sqlite and fileNotCreated only; a new kind that carries one must append
// it here, or the user won't see it.
QString storeText(const matrix::StoreError& error)
{
    using Kind = matrix::StoreError::Kind;
    switch (error.kind()) {
    case Kind::sqlite:
        return QStringLiteral("SQLite: ") + error.detail();
    case Kind::fileNotCreated:
        return QStringLiteral("Die Datenbankdatei kann nicht angelegt werden: ") + error.detail();
    case Kind::newerSchema:
        return QStringLiteral("Der Speicher wurde von einer neueren Programmversion angelegt");
    case Kind::cipherUnavailable:
        return QStringLiteral("Verschlüsselung nicht verfügbar");
    case Kind::noRandomBytes:
        return QStringLiteral("Keine Zufallszahlen verfügbar");
    case Kind::sealFailed:
        return QStringLiteral("Verschlüsseln fehlgeschlagen");
    case Kind::unreadableValue:
        return QStringLiteral("Gespeicherter Wert ist unlesbar");
    case Kind::wrongKey:
        return QStringLiteral("Der Speicherschlüssel passt nicht zu den gespeicherten Daten");
    }
    return QString::fromUtf8(error.what());
}

} // namespace

std::optional<QString> matrixErrorText(const std::exception& error)
{
    // Must come before the MatrixError test: the object is used as a MatrixError here, so the
    // general branch would catch it too and show the homeserver's wording in place of this one.
    // The static_cast relies on the dynamic_cast just before it having succeeded.
    if (dynamic_cast<const matrix::ContentTooLargeError*>(&error))
        return homeserverText(static_cast<const matrix::MatrixError&>(error),
                              QStringLiteral("Nachricht zu groß für ein Ereignis"));
    if (auto* refusal = dynamic_cast<const matrix::MatrixError*>(&error))
        return homeserverText(*refusal, refusal->error());
    if (auto* transport = dynamic_cast<const matrix::HttpTransportError*>(&error))
        return transportText(*transport);
    if (auto* client = dynamic_cast<const matrix::ClientError*>(&error))
        return clientText(*client);
    if (auto* crypto = dynamic_cast<const matrix::crypto::CryptoError*>(&error))
        return cryptoText(*crypto);
    // This class is tested by itself and has the same wording as StoreError's noRandomBytes, so
    // the user reads one text for either.
    if (dynamic_cast<const matrix::crypto::RandomnessError*>(&error))
        return QStringLiteral("Keine Zufallszahlen verfügbar");
    if (auto* store = dynamic_cast<const matrix::StoreError*>(&error))
        return storeText(*store);
    return std::nullopt;
}

} // namespace zelvo
