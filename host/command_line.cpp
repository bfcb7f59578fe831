/*
 * Works out the reply to a help or version request from the argument list alone, without needing
 * an application object. The same two option objects feed the parser and the help text, so what is
 * listed is what is recognised.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace zelvo {
namespace {

const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                    QStringLiteral("Zeigt diese Hilfe an."));
const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                       QStringLiteral("Zeigt die Version an."));

QString helpText(const QString& program)
{
    QString text = QStringLiteral("Aufruf: %1 [Option]\n\n").arg(program)
                   + QStringLiteral("ZELVO AI Rivuvu verbindet Ihr Konto auf dem ZELVO-Homeserver mit einem KI-Dienst Ihrer "
                                    "Wahl.\nOhne Option startet das Programm mit seinem Symbol im Infobereich; läuft es schon,\n"
                                    "zeigt es sein Fenster.\n\nOptionen:\n");
    for (const QCommandLineOption* option : {&helpOption, &versionOption}) {
        const QStringList names = option->names();
        // Each option needs its short name first and its long name second. Padding to 20 columns
        // aligns the descriptions: "  -h, --help" has 12 characters and gets 8 spaces, "  -v,
        // --version" has 15 and gets 5.
        text += QStringLiteral("  -%1, --%2").arg(names[0], names[1]).leftJustified(20)
                + option->description() + QLatin1Char('\n');
    }
    return text + QStringLiteral("\nAndere Optionen gehen unverändert an Qt (etwa -platform offscreen).\n");
}

} // namespace

std::optional<QString> commandLineAnswer(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Qt's own options are single-dash words: -reverse must not read as -r -e -v …
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    // parse() merely returns false on an unknown option, where process() would end the program.
    parser.parse(arguments); // unknown options are Qt's, see above
    // Help wins when both options are given.
    if (parser.isSet(helpOption))
        return helpText(QFileInfo(arguments.value(0)).fileName());
    if (parser.isSet(versionOption))
        return QStringLiteral("ZELVO AI Rivuvu " ZELVO_VERSION "\n");
    return std::nullopt;
}

} // namespace zelvo
