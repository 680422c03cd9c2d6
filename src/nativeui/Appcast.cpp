/*
 * Reads an RSS feed in one forward pass and picks the item with the highest version.
 * readNewestAppcastItem walks the channels, readItem collects one item's fields, and
 * compareVersions both filters out unusable versions and ranks the rest.
 */
#include "nativeui/Appcast.h"

#include <QStringList>
#include <QVector>
#include <QXmlStreamReader>

namespace zarv::nativeui {

namespace {

// Splits "1.10.2" into 1, 10 and 2. One bad part rejects the whole version: "1..2", "1.2b" and
// empty text give no value.
std::optional<QVector<qulonglong>> versionParts(const QString& version) {
    QVector<qulonglong> parts;
    for (const QString& part : version.trimmed().split(QLatin1Char('.'))) {
        bool ok = false;
        const qulonglong number = part.toULongLong(&ok, 10);
        // The digit test also refuses signs and blanks, which toULongLong accepts, as in "+1".
        if (!ok || part.isEmpty() || !part.at(0).isDigit())
            return std::nullopt;
        parts.push_back(number);
    }
    return parts;
}

// Reads one <item>; the reader stands on its start element.
AppcastItem readItem(QXmlStreamReader& reader) {
    AppcastItem item;
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("enclosure")) {
            const QXmlStreamAttributes attributes = reader.attributes();
            // Matches the local name, so any namespace prefix will do. The attribute only fills an
            // empty version, while a version element overwrites it, so the element wins in either
            // order.
            for (const QXmlStreamAttribute& attribute : attributes)
                if (attribute.name() == QLatin1String("version") && item.version.isEmpty())
                    item.version = attribute.value().toString().trimmed();
            // Moves past the end of the enclosure; otherwise the loop would take that end for the
            // item's own and stop early.
            reader.skipCurrentElement();
        } else if (name == QLatin1String("version")) {
            item.version = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (name == QLatin1String("title")) {
            item.title = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (name == QLatin1String("description")) {
            item.notes = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else if (name == QLatin1String("link")) {
            item.link = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
        } else {
            reader.skipCurrentElement();
        }
    }
    return item;
}

} // namespace

std::optional<int> compareVersions(const QString& left, const QString& right) {
    const auto a = versionParts(left);
    const auto b = versionParts(right);
    if (!a || !b)
        return std::nullopt;
    for (int i = 0; i < std::max(a->size(), b->size()); ++i) {
        // Missing parts count as 0, so "1.2" equals "1.2.0"; parts compare as numbers, so "1.10"
        // is above "1.9".
        const qulonglong x = i < a->size() ? a->at(i) : 0;
        const qulonglong y = i < b->size() ? b->at(i) : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool readNewestAppcastItem(const QByteArray& feed, AppcastItem& newest, QString& error) {
    QXmlStreamReader reader(feed);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("rss")) {
        error = reader.hasError() ? QStringLiteral("the feed is not XML: ") + reader.errorString()
                                  : QStringLiteral("the feed is not an RSS document");
        return false;
    }
    bool found = false;
    while (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String("channel")) {
            reader.skipCurrentElement();
            continue;
        }
        while (reader.readNextStartElement()) {
            if (reader.name() != QLatin1String("item")) {
                reader.skipCurrentElement();
                continue;
            }
            const AppcastItem item = readItem(reader);
            // Comparing a version with itself only tests that it can be parsed; this is what makes
            // the dereference below valid for both sides.
            if (!compareVersions(item.version, item.version))
                continue;
            // Strictly greater, so the first of several items with equal versions is kept.
            if (!found || *compareVersions(item.version, newest.version) > 0)
                newest = item;
            found = true;
        }
    }
    // The loops end alike on a finished document and on broken XML, so the error is checked
    // afterwards. By then newest may already hold an item; use it only after true.
    if (reader.hasError()) {
        error = QStringLiteral("the feed is not XML: ") + reader.errorString();
        return false;
    }
    if (!found) {
        error = QStringLiteral("the feed lists no release with a version");
        return false;
    }
    return true;
}

} // namespace zarv::nativeui
