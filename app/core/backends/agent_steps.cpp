/*
 * Words an agent's tool calls as short German step lines. toolStep() looks the tool up in a table
 * for its verb and the input key that names its subject, subjectStep() shortens a path inside the
 * working folder, and stepText() cleans and cuts the result. Since verb and subject go through
 * stepText() together, the length limit covers both.
 */
#include "core/backends/agent_steps.h"

#include "core/platform/terminal_text.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace zelvo {
namespace {

// More of a subject than this is never looked at: a step shows 80 characters, and an agent may pass
// a command of megabytes.
constexpr qsizetype subjectReadLimit = 4096;

struct ToolShape {
    const char* name;
    const char* verb;
    std::initializer_list<const char*> subjectKeys;  // the first one present names what the tool works on
};

// Names are compared exactly, case included, so "Glob" and "glob" are separate entries.
const ToolShape toolShapes[] = {
    // Claude Code
    {"Bash", "führt aus: ", {"command"}},
    {"Read", "liest ", {"file_path"}},
    {"Edit", "bearbeitet ", {"file_path"}},
    {"MultiEdit", "bearbeitet ", {"file_path"}},
    {"Write", "schreibt ", {"file_path"}},
    {"NotebookEdit", "bearbeitet ", {"notebook_path"}},
    {"Glob", "sucht Dateien: ", {"pattern"}},
    {"Grep", "sucht: ", {"pattern"}},
    {"LS", "listet ", {"path"}},
    {"WebFetch", "ruft ab: ", {"url"}},
    {"WebSearch", "sucht im Web: ", {"query"}},
    {"Task", "Teilaufgabe: ", {"description"}},
    // Gemini CLI
    {"run_shell_command", "führt aus: ", {"command"}},
    {"read_file", "liest ", {"file_path", "absolute_path"}},
    {"write_file", "schreibt ", {"file_path"}},
    {"replace", "bearbeitet ", {"file_path"}},
    {"glob", "sucht Dateien: ", {"pattern"}},
    {"search_file_content", "sucht: ", {"pattern"}},
    {"grep_search", "sucht: ", {"pattern"}},
    {"list_directory", "listet ", {"dir_path", "path"}},
    {"web_fetch", "ruft ab: ", {"prompt"}},
    {"google_web_search", "sucht im Web: ", {"query"}},
};

bool dropped(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

} // namespace

QString stepText(const QString& text)
{
    // Cut before anything else, so the cost of cleaning doesn't grow with the input.
    const QString plain = stripTerminalEscapes(text.left(subjectReadLimit));
    QString shown;
    bool blankPending = false;
    for (const QChar c : plain) {
        if (c.isSpace()) {
            // A blank is only noted here and written before the next visible character, so leading
            // and trailing white space vanishes: "  a \n b " becomes "a b". This test must precede
            // dropped(), which would remove line breaks and tabs as control characters and join
            // the words.
            blankPending = !shown.isEmpty();
            continue;
        }
        if (dropped(c))
            continue;
        if (blankPending)
            shown += u' ';
        blankPending = false;
        shown += c;
    }
    if (shown.size() <= stepTextLimit)
        return shown;
    // One place is kept for the „…“: with a limit of 80, at most 79 units of text remain, or 78 if
    // the 79th is the first half of a surrogate pair.
    qsizetype cut = stepTextLimit - 1;
    if (shown[cut - 1].isHighSurrogate())
        --cut;  // never half a character
    return shown.left(cut).trimmed() + u'…';
}

QString subjectStep(const QString& verb, const QString& subject, const QString& workingDir)
{
    QString shown = subject.left(subjectReadLimit);
    // The slash keeps "/home/ab/x" from counting as inside "/home/a".
    const QString inside = workingDir + u'/';
    if (!workingDir.isEmpty() && shown.startsWith(inside) && shown.size() > inside.size())
        shown = shown.mid(inside.size());
    return stepText(verb + shown);
}

QString toolStep(const QString& name, const nlohmann::json& input, const QString& workingDir)
{
    for (const ToolShape& shape : toolShapes) {
        if (name != QLatin1String(shape.name))
            continue;
        for (const char* key : shape.subjectKeys) {
            if (const QString subject = stringAt(input, key); !subject.isEmpty())
                return subjectStep(QString::fromUtf8(shape.verb), subject, workingDir);
        }
        // A known tool whose input has no usable subject ends up at the general text below, like
        // an unknown one.
        break;
    }
    return stepText(QStringLiteral("nutzt ") + name);
}

QString stringAt(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return {};
    return QString::fromStdString(found->get_ref<const std::string&>());
}

} // namespace zelvo
