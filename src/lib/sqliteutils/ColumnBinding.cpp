/*
 * Maps the program's value types to SQLite columns through Poco Data, with a bind, a prepare and
 * an extract overload for each type, and converters for code that binds values itself. Dates
 * become whole seconds since the epoch, unsigned 64-bit numbers keep their bits in a signed
 * column, ids become text and chunk types 32-bit integers. Empty strings and null UUIDs are
 * written as NULL, while the other id types are written as text whatever they hold. The two
 * directions must change together, or rows already stored are misread.
 */
#include "sqliteutils/ColumnBinding.h"

#include <Poco/Timestamp.h>

namespace zarv::data {

namespace {

using Poco::Data::TypeHandler;

// Being a function-local static, the string is ready even when another static initializer asks for
// it first.
const std::string& noText()
{
    static const std::string empty;
    return empty;
}

// Empty text and NULL become the same stored value, so an empty string reads back as the default
// the extracting caller passes.
void bindTextOrNull(std::size_t pos, const std::string& text, BinderPtr& binder, Direction dir)
{
    if (text.empty())
        binder->bind(pos, Poco::Data::Keywords::null, dir);
    else
        binder->bind(pos, text, dir);
}

// Reads a text column; NULL or empty gives false.
bool extractNonEmptyText(std::size_t pos, std::string& text, ExtractorPtr& extractor)
{
    // The empty default folds NULL into empty text, so one test covers both.
    extractPlainColumn(pos, text, noText(), extractor);
    return !text.empty();
}

void bindText(std::size_t pos, const std::string& text, BinderPtr& binder, Direction dir)
{
    binder->bind(pos, text, dir);
}

// NULL takes the default's text; the text (even an empty one) is then parsed.
template <class Id>
void extractUuidOrNullId(std::size_t pos, Id& value, const Id& defaultValue, ExtractorPtr& extractor)
{
    // The default makes a round trip through its text, so the Id constructor must accept what
    // toString gives.
    std::string text;
    extractPlainColumn(pos, text, defaultValue.toString(), extractor);
    value = Id(text);
}

} // namespace

// Integer division drops the fraction toward zero: 1,500,000 microseconds give 1, and -1,500,000
// give -1.
std::int64_t toDbSeconds(const Poco::DateTime& date)
{
    return date.timestamp().epochMicroseconds() / Poco::Timestamp::resolution();
}

Poco::DateTime fromDbSeconds(std::int64_t seconds)
{
    return Poco::DateTime(Poco::Timestamp(seconds * Poco::Timestamp::resolution()));
}

// Follows the same rule as bindTextOrNull, so both ways of binding store an empty string as NULL.
Poco::Nullable<std::string> dbText(const std::string& text)
{
    return text.empty() ? Poco::Nullable<std::string>() : Poco::Nullable<std::string>(text);
}

std::int64_t dbDate(const Poco::DateTime& date)
{
    return toDbSeconds(date);
}

// Values from 2^63 up are stored as negative numbers: 2^64-1 becomes -1. Equality in SQL still
// works on them, but ordering puts them below 0.
std::int64_t dbUInt64(std::uint64_t value)
{
    return static_cast<std::int64_t>(value);
}

// Only the null UUID becomes NULL; the overloads below give text for whatever id they receive.
Poco::Nullable<std::string> dbId(const Poco::UUID& id)
{
    return id.isNull() ? Poco::Nullable<std::string>() : Poco::Nullable<std::string>(id.toString());
}
Poco::Nullable<std::string> dbId(const MachineID& id) { return Poco::Nullable<std::string>(id.toString()); }
Poco::Nullable<std::string> dbId(const UserID& id) { return Poco::Nullable<std::string>(id.toString()); }
Poco::Nullable<std::string> dbId(const VaultRingID& id) { return Poco::Nullable<std::string>(id.toString()); }
Poco::Nullable<std::string> dbId(const DHTID& id) { return Poco::Nullable<std::string>(id.str()); }
std::int32_t dbChunkType(ChunkType type) { return static_cast<std::int32_t>(type); }

// Binding.
void bindColumn(std::size_t pos, const std::string& value, BinderPtr& binder, Direction dir)
{
    bindTextOrNull(pos, value, binder, dir);
}
void bindColumn(std::size_t pos, const Poco::DateTime& value, BinderPtr& binder, Direction dir)
{
    // A Poco::Int64 variable settles which binder overload is taken, however the platform defines
    // std::int64_t.
    const Poco::Int64 seconds = toDbSeconds(value);
    binder->bind(pos, seconds, dir);
}
void bindColumn(std::size_t pos, std::uint64_t value, BinderPtr& binder, Direction dir)
{
    const Poco::Int64 bits = dbUInt64(value);
    binder->bind(pos, bits, dir);
}
void bindColumn(std::size_t pos, const Poco::UUID& value, BinderPtr& binder, Direction dir)
{
    bindTextOrNull(pos, value.isNull() ? noText() : value.toString(), binder, dir);
}
void bindColumn(std::size_t pos, const MachineID& value, BinderPtr& binder, Direction dir)
{
    bindText(pos, value.toString(), binder, dir);
}
void bindColumn(std::size_t pos, const UserID& value, BinderPtr& binder, Direction dir)
{
    bindText(pos, value.toString(), binder, dir);
}
void bindColumn(std::size_t pos, const VaultRingID& value, BinderPtr& binder, Direction dir)
{
    bindText(pos, value.toString(), binder, dir);
}
void bindColumn(std::size_t pos, const DHTID& value, BinderPtr& binder, Direction dir)
{
    bindText(pos, value.str(), binder, dir);
}
void bindColumn(std::size_t pos, ChunkType value, BinderPtr& binder, Direction dir)
{
    const Poco::Int32 number = dbChunkType(value);
    binder->bind(pos, number, dir);
}

// Preparation: every rule above is one text or one 64-bit integer column.
void prepareColumn(std::size_t pos, const std::string&, PreparatorPtr preparator)
{
    // Preparation needs only the position and the column's type, so the values passed here and
    // below are placeholders.
    TypeHandler<std::string>::prepare(pos, noText(), preparator);
}
void prepareColumn(std::size_t pos, const Poco::DateTime&, PreparatorPtr preparator)
{
    TypeHandler<Poco::Int64>::prepare(pos, Poco::Int64(0), preparator);
}
void prepareColumn(std::size_t pos, std::uint64_t, PreparatorPtr preparator)
{
    TypeHandler<Poco::Int64>::prepare(pos, Poco::Int64(0), preparator);
}
void prepareColumn(std::size_t pos, const Poco::UUID&, PreparatorPtr preparator)
{
    prepareColumn(pos, noText(), preparator);
}
void prepareColumn(std::size_t pos, const MachineID&, PreparatorPtr preparator) { prepareColumn(pos, noText(), preparator); }
void prepareColumn(std::size_t pos, const UserID&, PreparatorPtr preparator) { prepareColumn(pos, noText(), preparator); }
void prepareColumn(std::size_t pos, const VaultRingID&, PreparatorPtr preparator) { prepareColumn(pos, noText(), preparator); }
void prepareColumn(std::size_t pos, const DHTID&, PreparatorPtr preparator) { prepareColumn(pos, noText(), preparator); }
void prepareColumn(std::size_t pos, ChunkType, PreparatorPtr preparator)
{
    TypeHandler<Poco::Int32>::prepare(pos, Poco::Int32(0), preparator);
}

// Extraction.
void extractColumn(std::size_t pos, std::string& value, const std::string& defaultValue, ExtractorPtr& extractor)
{
    extractPlainColumn(pos, value, defaultValue, extractor);
}
void extractColumn(std::size_t pos, Poco::DateTime& value, const Poco::DateTime& defaultValue, ExtractorPtr& extractor)
{
    Poco::Int64 seconds = 0;
    // Nullness is asked apart from the value because a stored 0 is a valid date, the start of
    // 1970.
    if (extractor->extract(pos, seconds) && !extractor->isNull(pos))
        value = fromDbSeconds(seconds);
    else
        value = defaultValue;
}
void extractColumn(std::size_t pos, std::uint64_t& value, std::uint64_t defaultValue, ExtractorPtr& extractor)
{
    Poco::Int64 bits = 0;
    // The cast back restores the bits that dbUInt64 stored: -1 reads as 2^64-1.
    if (extractor->extract(pos, bits) && !extractor->isNull(pos))
        value = static_cast<std::uint64_t>(bits);
    else
        value = defaultValue;
}
void extractColumn(std::size_t pos, Poco::UUID& value, const Poco::UUID& defaultValue, ExtractorPtr& extractor)
{
    std::string text;
    // NULL and empty text both take the default as it is, without parsing.
    value = extractNonEmptyText(pos, text, extractor) ? parseUUID(text) : defaultValue;
}
void extractColumn(std::size_t pos, MachineID& value, const MachineID& defaultValue, ExtractorPtr& extractor)
{
    extractUuidOrNullId(pos, value, defaultValue, extractor);
}
void extractColumn(std::size_t pos, UserID& value, const UserID& defaultValue, ExtractorPtr& extractor)
{
    extractUuidOrNullId(pos, value, defaultValue, extractor);
}
void extractColumn(std::size_t pos, VaultRingID& value, const VaultRingID& defaultValue, ExtractorPtr& extractor)
{
    std::string text;
    // Unlike the MachineID and UserID overloads, empty text gives the default here and does not
    // reach the constructor.
    value = extractNonEmptyText(pos, text, extractor) ? VaultRingID(text) : defaultValue;
}
void extractColumn(std::size_t pos, DHTID& value, const DHTID& defaultValue, ExtractorPtr& extractor)
{
    std::string text;
    value = extractNonEmptyText(pos, text, extractor) ? DHTID(text) : defaultValue;
}
void extractColumn(std::size_t pos, ChunkType& value, ChunkType defaultValue, ExtractorPtr& extractor)
{
    Poco::Int32 number = dbChunkType(defaultValue);
    extractPlainColumn(pos, number, dbChunkType(defaultValue), extractor);
    // The column can hold an integer that is no chunk type, so the number is clamped before use;
    // the default passes through the same clamp.
    value = clampChunkType(number);
}

} // namespace zarv::data
