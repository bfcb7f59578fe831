#include "matrix/client/markdown.h"

#include <QRegularExpression>

#include <md4c-html.h>

namespace matrix::detail {
namespace {

QString render(const QString& text)
{
    const QByteArray input = text.toUtf8();
    QByteArray output;
    const auto append = [](const MD_CHAR* data, MD_SIZE size, void* sink) {
        static_cast<QByteArray*>(sink)->append(data, qsizetype(size));
    };
    // Raw HTML in an answer must reach the reader as text, never as markup.
    md_html(input.constData(), MD_SIZE(input.size()), append, &output, MD_DIALECT_GITHUB | MD_FLAG_NOHTML, 0);
    return QString::fromUtf8(output).trimmed();
}

// A single paragraph needs no element of its own, as in what Matrix clients send themselves.
QString withoutSingleParagraph(const QString& html)
{
    if (html.startsWith(QLatin1String("<p>")) && html.endsWith(QLatin1String("</p>"))
        && html.count(QLatin1String("<p>")) == 1)
        return html.mid(3, html.size() - 7);
    return html;
}

// What a reader sees of `html` when line breaks and escapes are all it has.
QString asPlainText(QString html)
{
    static const QRegularExpression lineBreak(QStringLiteral("<br\\s*/?>\\n?"));
    html.replace(lineBreak, QStringLiteral("\n"));
    html.replace(QLatin1String("&quot;"), QLatin1String("\""));
    html.replace(QLatin1String("&lt;"), QLatin1String("<"));
    html.replace(QLatin1String("&gt;"), QLatin1String(">"));
    html.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return html;
}

} // namespace

std::optional<QString> markdownHtml(const QString& text)
{
    const QString html = withoutSingleParagraph(render(text));
    if (asPlainText(html).trimmed() == text.trimmed())
        return std::nullopt;
    return html;
}

} // namespace matrix::detail
