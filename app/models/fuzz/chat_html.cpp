// ChatModel::html on arbitrary peer text: once the markup it may write
// (the pre-wrap span, anchors, line breaks) is taken out, no '<', '>' or
// '"' may be left, every anchor's target must start with http:// or
// https:// (any case), and the text between the tags, unescaped, must give
// back the input with line feeds.

#include "app/models/chat_model.h"

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tolvenbridge::app::ChatModel;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString out = ChatModel::html(text);
    static const QString kOpen = QStringLiteral("<span style=\"white-space: pre-wrap\">");
    static const QString kClose = QStringLiteral("</span>");
    if (!out.startsWith(kOpen) || !out.endsWith(kClose)) std::abort();
    out = out.mid(kOpen.size(), out.size() - kOpen.size() - kClose.size());

    static const QRegularExpression kAnchor(QStringLiteral("<a href=\"([^\"<>]*)\">([^\"<>]*)</a>"));
    for (auto it = kAnchor.globalMatch(out); it.hasNext();) {
        const QString target = it.next().captured(1);
        if (!target.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
            !target.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
            std::abort();
        }
    }
    QString plain = out;
    plain.replace(kAnchor, QStringLiteral("\\2"));
    plain.replace(QStringLiteral("<br>"), QStringLiteral("\n"));
    if (plain.contains(QLatin1Char('<')) || plain.contains(QLatin1Char('>')) || plain.contains(QLatin1Char('"'))) {
        std::abort();
    }
    plain.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    if (plain != text) std::abort();
    return 0;
}
