/*
 * Throws the failures of the Matrix library one by one and checks the German text that errorText()
 * makes of each. The table runs through server answers, transport, client, encryption and store
 * errors. Each row throws for real, so the text is derived from a caught std::exception whose
 * exact type has to be recovered, and then once more from the exception pointer. An error kind
 * added to the library needs its own row here, since the table does not go through the kinds by
 * itself.
 */
#include "common/errors.h"

#include "base/cancelled.h"
#include "matrix/client_error.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/http/http_types.h"
#include "matrix/matrix_error.h"
#include "matrix/store/store_error.h"

#include <gtest/gtest.h>

#include <functional>

using zelvo::errorText;

namespace {

using Transport = matrix::HttpTransportError;
using Client = matrix::ClientError;
using Crypto = matrix::crypto::CryptoError;
using Store = matrix::StoreError;

// The Matrix library speaks English; what the user reads of its failures is the German text they
// always read, whatever the error's own message says.
TEST(MatrixErrorText, EachTypedFailureReadsInGerman)
{
    // raise is a function because the rows throw unrelated types. Held as values of a common base
    // they would lose their own type, and with it the kind that the German text depends on.
    struct Case {
        std::function<void()> raise;
        QString text;
    };
    // Parts that are empty leave no trace: HTTP 502 without a code has no parentheses, and 500
    // without code and message ends after the number. Details such as a room id, a path or a
    // version are carried over as given. A size limit reads in MiB only if it is a whole number of
    // them: 64 * 1024 * 1024 gives "64 MiB", while 3 * 1024 * 1024 / 2 is one and a half and reads
    // "1572864 Bytes", and 1024 stays in bytes as well. Missing random numbers read the same from
    // encryption and store.
    const Case cases[] = {
        {[] { throw matrix::MatrixError(401, "M_UNKNOWN_TOKEN", "Invalid token"); },
         "Homeserver antwortete mit HTTP 401 (M_UNKNOWN_TOKEN): Invalid token"},
        {[] { throw matrix::MatrixError(502, "", "Bad Gateway"); }, "Homeserver antwortete mit HTTP 502: Bad Gateway"},
        {[] { throw matrix::MatrixError(500, "", ""); }, "Homeserver antwortete mit HTTP 500"},
        {[] { throw matrix::ContentTooLargeError(); },
         "Homeserver antwortete mit HTTP 413 (M_TOO_LARGE): Nachricht zu groß für ein Ereignis"},
        {[] { throw base::Cancelled(); }, "Anfrage abgebrochen"},

        {[] { throw Transport(Transport::Kind::connection, "Connection refused"); },
         "Verbindungsfehler: Connection refused"},
        {[] { throw Transport(Transport::Kind::closed); }, "Verbindungsfehler: Der Server hat die Verbindung geschlossen"},
        {[] { throw Transport(Transport::Kind::closedEarly); },
         "Verbindungsfehler: Der Server hat die Verbindung vorzeitig geschlossen"},
        {[] { throw Transport(Transport::Kind::unexpectedData); }, "Verbindungsfehler: unerwartete Daten"},
        {[] { throw Transport(Transport::Kind::malformedAnswer); }, "Verbindungsfehler: ungültige Antwort des Servers"},
        {[] { throw Transport(Transport::Kind::headTooLarge); }, "Verbindungsfehler: Kopfzeilen der Antwort zu lang"},
        {[] { throw Transport(Transport::Kind::bodyTooLarge, {}, 64 * 1024 * 1024); },
         "Verbindungsfehler: Die Antwort des Servers ist größer als 64 MiB"},
        {[] { throw Transport(Transport::Kind::bodyTooLarge, {}, 1024); },
         "Verbindungsfehler: Die Antwort des Servers ist größer als 1024 Bytes"},
        {[] { throw Transport(Transport::Kind::bodyTooLarge, {}, 3 * 1024 * 1024 / 2); },
         "Verbindungsfehler: Die Antwort des Servers ist größer als 1572864 Bytes"},
        {[] { throw Transport(Transport::Kind::timeout); }, "Zeitüberschreitung der Anfrage"},
        {[] { throw Transport(Transport::Kind::invalidUrl); }, "Verbindungsfehler: keine gültige HTTP-Adresse"},
        {[] { throw Transport(Transport::Kind::invalidHeader); }, "Ungültige Kopfzeile in der Anfrage"},

        {[] { throw Client(Client::Kind::unknownRoom, "!r:x"); }, "Unbekannter Raum: !r:x"},
        {[] { throw Client(Client::Kind::noStoredSession); }, "Keine gespeicherte Sitzung vorhanden"},
        {[] { throw Client(Client::Kind::encryptionNotRunning); },
         "Senden in einen verschlüsselten Raum ohne Verschlüsselung ist nicht möglich."},
        {[] { throw Client(Client::Kind::answerNotJson); }, "Ungültige Antwort des Homeservers (kein JSON)"},
        {[] { throw Client(Client::Kind::badWhoamiAnswer); }, "Ungültige Antwort des Homeservers auf whoami"},
        {[] { throw Client(Client::Kind::badCreateRoomAnswer); }, "Ungültige Antwort des Homeservers auf createRoom"},
        {[] { throw Client(Client::Kind::badSendAnswer); }, "Ungültige Antwort des Homeservers auf das Senden"},
        {[] { throw Client(Client::Kind::syncWithoutNextBatch); }, "Sync-Antwort ohne next_batch"},

        {[] { throw Crypto(Crypto::Kind::olm, "BAD_MESSAGE_MAC"); }, "Olm: BAD_MESSAGE_MAC"},
        {[] { throw Crypto(Crypto::Kind::unexpectedKeyList); }, "Olm: unerwartete Schlüsselliste"},
        {[] { throw Crypto(Crypto::Kind::libraryVersion, "2.1.0"); },
         "Olm-Bibliothek in Version 2.1.0 wird nicht unterstützt (erwartet 3.x)"},
        {[] { throw Crypto(Crypto::Kind::libraryUnusable); }, "Olm-Bibliothek lässt sich nicht verwenden"},
        {[] { throw Crypto(Crypto::Kind::crossSigningSeedMissing); }, "Cross-Signing-Saat fehlt"},
        {[] { throw Crypto(Crypto::Kind::seedLength); }, "Signierschlüssel: Saat mit falscher Länge"},
        {[] { throw Crypto(Crypto::Kind::deviceWithoutKeys); }, "Gerät ohne Schlüssel"},
        {[] { throw Crypto(Crypto::Kind::signedFloat); }, "Signierte Daten enthalten eine Gleitkommazahl"},
        {[] { throw Crypto(Crypto::Kind::signedNumberTooLarge); }, "Signierte Daten enthalten eine zu große Zahl"},
        {[] { throw Crypto(Crypto::Kind::signedTooDeep); }, "Signierte Daten sind zu tief verschachtelt"},
        {[] { throw Crypto(Crypto::Kind::signedNotUtf8); }, "Signierte Daten sind kein gültiges UTF-8"},
        {[] { throw Crypto(Crypto::Kind::roomKeyDiscarded); }, "Der Raumschlüssel wurde während des Sendens verworfen"},
        {[] { throw Crypto(Crypto::Kind::roomKeyNotShared); },
         "Der Raumschlüssel ließ sich nicht verteilen, die Mitglieder ändern sich laufend."},
        {[] { throw Crypto(Crypto::Kind::deviceKeysLost); },
         "Die Schlüssel dieses Geräts sind verloren, der Homeserver kennt noch die alten — bitte abmelden und neu "
         "anmelden."},
        {[] { throw Crypto(Crypto::Kind::noDeviceToVerify); },
         "Von diesem Konto ist kein Gerät bekannt, das sich verifizieren ließe"},
        {[] { throw matrix::crypto::RandomnessError(); }, "Keine Zufallszahlen verfügbar"},

        {[] { throw Store(Store::Kind::sqlite, "prepare: no such table: rooms"); },
         "SQLite: prepare: no such table: rooms"},
        {[] { throw Store(Store::Kind::fileNotCreated, "/nirgends/store.sqlite"); },
         "Die Datenbankdatei kann nicht angelegt werden: /nirgends/store.sqlite"},
        {[] { throw Store(Store::Kind::newerSchema); }, "Der Speicher wurde von einer neueren Programmversion angelegt"},
        {[] { throw Store(Store::Kind::cipherUnavailable); }, "Verschlüsselung nicht verfügbar"},
        {[] { throw Store(Store::Kind::noRandomBytes); }, "Keine Zufallszahlen verfügbar"},
        {[] { throw Store(Store::Kind::sealFailed); }, "Verschlüsseln fehlgeschlagen"},
        {[] { throw matrix::StoreKeyError(Store::Kind::unreadableValue); }, "Gespeicherter Wert ist unlesbar"},
        {[] { throw matrix::StoreKeyError(Store::Kind::wrongKey); },
         "Der Speicherschlüssel passt nicht zu den gespeicherten Daten"},
    };
    for (const Case& c : cases) {
        // The rows have no names, so the expected text identifies the failing one.
        SCOPED_TRACE(c.text.toStdString());
        // The handler takes std::exception, so each thrown type, base::Cancelled included, must
        // derive from it. One that does not would escape the loop and end the test before the
        // remaining rows.
        try {
            c.raise();
            // Reached only if raise() returns; without it a row that throws nothing would pass
            // unnoticed.
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& error) {
            // The error is seen through its base class here, so the right text shows that the
            // actual type was recognised. Its own message is printed on a mismatch only, to show
            // what the library itself said.
            EXPECT_EQ(errorText(error), c.text) << "its own message: " << error.what();
            // Must stay inside the handler: std::current_exception() gives a null pointer once the
            // exception has been dealt with. Code that receives a stored exception pointer has to
            // show the same words as code that catches the error directly.
            EXPECT_EQ(errorText(std::current_exception()), c.text);
        }
    }
}

} // namespace
