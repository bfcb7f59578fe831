/*
 * Builds the German help texts and default model names for the AI services, without keeping any
 * state. The agents' texts take names, commands and labels from CliInfo, while the texts and
 * models of the other kinds are written out here or chosen by a switch on the kind. Button names
 * such as "Verbindung testen" stand as literals in several of the texts, so renaming such a button
 * means changing them here as well.
 */
#include "gui/ui/backend_hints.h"

namespace zelvo {

// Platform and path setup are arguments, so the text for another system can be built on any
// machine. The line breaks are part of the layout: the two numbered requirements and the PATH
// command each start a line of their own.
QString cliHint(const CliInfo& info, HostPlatform platform, const PathSetup& path)
{
    return info.displayName + QStringLiteral(" läuft per Login (dein Abo, kein API-Key). Voraussetzungen:\n1) ")
         + info.displayName + QStringLiteral(" muss installiert sein — einmal im Terminal: ") + info.installCmd
         + QStringLiteral("\n2) Der Befehl ") + quoted(info.command, platform)
         + QStringLiteral(" muss im PATH erreichbar sein (die Brücke sucht über deine Login-Shell / ")
         + path.profileFile + QStringLiteral(").\nFalls ")
         + quoted(QStringLiteral("nicht gefunden trotz Installation"), platform)
         + QStringLiteral(", PATH einmalig setzen:\n") + path.appendCommand
         + QStringLiteral("\ndanach Terminal neu öffnen.\nDann ") + quoted(info.loginLabel, platform)
         + QStringLiteral(" klicken (einmal im Browser bestätigen) und ")
         + quoted(QStringLiteral("Verbindung testen"), platform) + QStringLiteral(" — die sagt dir, falls etwas fehlt.");
}

QString cliHint(const CliInfo& info)
{
    return cliHint(info, thisPlatform, npmPathSetup());
}

QString cliNoActionsHint(const CliInfo& info)
{
    return QStringLiteral("Aktions-Freigaben (Docker / Smart Home / Web) sind derzeit nur für Claude Code "
                          "verfügbar. ")
         + info.displayName + QStringLiteral(" kann antworten, aber noch keine Aktionen ausführen.");
}

// Kinds without a key hint, Ollama among them, get a null string, so a caller can test the result
// with isEmpty().
QString apiKeyHint(BackendKind kind)
{
    switch (kind) {
    case BackendKind::anthropicApi:
        return QStringLiteral("API-Key von console.anthropic.com/settings/keys → API Keys. Achtung: separates "
                              "Pay-as-you-go, NICHT dein Max-Abo. Für dein Abo nimm ")
               + quoted(QStringLiteral("Claude Code (CLI)")) + u'.';
    case BackendKind::openAi:
        return QStringLiteral("API-Key von platform.openai.com/api-keys. Ein ChatGPT-Plus-Abo gibt KEINEN "
                              "API-Zugang — das ist separat (Billing nötig).");
    case BackendKind::gemini:
        return QStringLiteral("API-Key GRATIS unter aistudio.google.com/apikey (Free-Tier, kein Billing nötig — "
                              "nur mit Google-Konto anmelden).");
    default:
        return QString();
    }
}

// Unlike the key hint this also covers Ollama; its value is the model that the pull command in
// ollamaHint() names, so the two should change together.
QString defaultModel(BackendKind kind)
{
    switch (kind) {
    case BackendKind::anthropicApi:
        return QStringLiteral("claude-opus-4-7");
    case BackendKind::openAi:
        return QStringLiteral("gpt-4o");
    case BackendKind::gemini:
        return QStringLiteral("gemini-2.0-flash");
    case BackendKind::ollama:
        return QStringLiteral("llama3.1");
    default:
        return QString();
    }
}

QString ollamaHint()
{
    return QStringLiteral("Ollama läuft lokal und kostenlos (kein Key). Voraussetzungen:\n1) Ollama muss "
                          "installiert sein und laufen (App starten oder ")
         + quoted(QStringLiteral("ollama serve")) + QStringLiteral(").\n2) Mindestens ein Modell geladen (z.B. ")
         + quoted(QStringLiteral("ollama pull llama3.1"))
         + QStringLiteral(").\n3) Unter der URL unten erreichbar. ") + quoted(QStringLiteral("Verbindung testen"))
         + QStringLiteral(" prüft das.");
}

QString cliLoginStartedText(const CliInfo& info)
{
    return QStringLiteral("Terminal geöffnet — schließe dort den ") + info.displayName
         + QStringLiteral("-Login ab (Browser bestätigen), dann ")
         + quoted(QStringLiteral("Verbindung testen")) + u'.';
}

} // namespace zelvo
