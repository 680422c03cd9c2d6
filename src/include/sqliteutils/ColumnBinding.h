#pragma once

// The binding rules of every table of the agent's databases. Record type
// handlers (Poco::Data::TypeHandler<Record>) bind, prepare and extract their
// columns through these helpers, and ad-hoc statements pass values made by
// the db* functions with Poco::Data::Keywords::bind:
// - an empty text binds as SQL NULL; a NULL column reads back as the default
//   the caller passes (the value of a newly constructed record);
// - a date is a 64-bit integer of whole seconds since 1970-01-01 00:00:00 UTC
//   (fractions dropped, towards zero);
// - unsigned 64-bit values round-trip exactly (stored as the same 64 bits);
// - identifiers are never bound as NULL: a UUID-valued id (MachineID, UserID,
//   VaultRingID) binds its 36-character text, all zeros for the null id; a
//   DHTID binds its text as held, the empty text for an empty id;
// - reading a VaultRingID or DHTID: NULL or empty text gives the default; a
//   DHTID text of another length (or not hex) gives an empty id and a log line;
// - reading a MachineID or UserID: NULL gives the default, any text (the empty
//   one too) is parsed, so '' gives the null id whatever the default;
// - a ChunkType is an INT column; NULL gives the default; the value is clamped
//   (clampChunkType: anything outside 0..4 becomes 5).
// The five identifier types also have Poco::Data::TypeHandler specialisations
// below, so one-value use()/into() and bulk reads into vectors follow the
// same rules.
// Everything else (ints, bools as 0/1, doubles) binds as the framework does.
//
//   static void bind(std::size_t pos, const Plan& p, BinderPtr b, Direction d)
//   { zarv::data::ColumnWriter(pos, b, d) << p.guid << p.name << p.created; }
//   static void extract(std::size_t pos, Plan& p, const Plan& def, ExtractorPtr e)
//   { zarv::data::ColumnReader(pos, e).read(p.guid, def.guid).read(p.name, def.name); p.valid = true; }

#include "utils/Identifiers.h"

#include <Poco/Data/AbstractBinder.h>
#include <Poco/Data/AbstractExtractor.h>
#include <Poco/Data/AbstractPreparator.h>
#include <Poco/Data/TypeHandler.h>
#include <Poco/DateTime.h>
#include <Poco/Nullable.h>
#include <Poco/UUID.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace zarv::data {

using BinderPtr = Poco::Data::AbstractBinder::Ptr;
using ExtractorPtr = Poco::Data::AbstractExtractor::Ptr;
using PreparatorPtr = Poco::Data::AbstractPreparator::Ptr;
using Direction = Poco::Data::AbstractBinder::Direction;

// Dates as stored.
std::int64_t toDbSeconds(const Poco::DateTime& date);
Poco::DateTime fromDbSeconds(std::int64_t seconds);

// Values for ad-hoc statements: `session << sql, bind(dbText(name)), bind(dbDate(when)), now;`
Poco::Nullable<std::string> dbText(const std::string& text);
std::int64_t dbDate(const Poco::DateTime& date);
std::int64_t dbUInt64(std::uint64_t value);
Poco::Nullable<std::string> dbId(const Poco::UUID& id);
Poco::Nullable<std::string> dbId(const MachineID& id);
Poco::Nullable<std::string> dbId(const UserID& id);
Poco::Nullable<std::string> dbId(const VaultRingID& id);
Poco::Nullable<std::string> dbId(const DHTID& id);
std::int32_t dbChunkType(ChunkType type);

// One column at `pos`.
void bindColumn(std::size_t pos, const std::string& value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, const Poco::DateTime& value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, std::uint64_t value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, const Poco::UUID& value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, const MachineID& value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, const UserID& value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, const VaultRingID& value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, const DHTID& value, BinderPtr& binder, Direction dir);
void bindColumn(std::size_t pos, ChunkType value, BinderPtr& binder, Direction dir);
// A value as the framework's type handler binds it; a plain one (a number or
// a text) straight to the binder, without that handler's copy of the binder's
// shared pointer (an atomic count up and down for every column of every row).
template <class T>
void bindAsHandled(std::size_t pos, const T& value, BinderPtr& binder, Direction dir)
{
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
        binder->bind(pos, value, dir);
    else
        Poco::Data::TypeHandler<T>::bind(pos, value, binder, dir);
}
template <class T>
void bindColumn(std::size_t pos, const T& value, BinderPtr& binder, Direction dir)
{
    bindAsHandled(pos, value, binder, dir);
}

void prepareColumn(std::size_t pos, const std::string& value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, const Poco::DateTime& value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, std::uint64_t value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, const Poco::UUID& value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, const MachineID& value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, const UserID& value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, const VaultRingID& value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, const DHTID& value, PreparatorPtr preparator);
void prepareColumn(std::size_t pos, ChunkType value, PreparatorPtr preparator);
template <class T>
void prepareColumn(std::size_t pos, const T& value, PreparatorPtr preparator)
{
    Poco::Data::TypeHandler<T>::prepare(pos, value, preparator);
}

// A plain value (a number or a text) as the framework's own handler reads
// it, without its copy of the extractor's shared pointer for every column.
template <class T>
void extractPlainColumn(std::size_t pos, T& value, const T& defaultValue, ExtractorPtr& extractor)
{
    if (!extractor->extract(pos, value) || extractor->isNull(pos))
        value = defaultValue;
}

void extractColumn(std::size_t pos, std::string& value, const std::string& defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, Poco::DateTime& value, const Poco::DateTime& defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, std::uint64_t& value, std::uint64_t defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, Poco::UUID& value, const Poco::UUID& defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, MachineID& value, const MachineID& defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, UserID& value, const UserID& defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, VaultRingID& value, const VaultRingID& defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, DHTID& value, const DHTID& defaultValue, ExtractorPtr& extractor);
void extractColumn(std::size_t pos, ChunkType& value, ChunkType defaultValue, ExtractorPtr& extractor);
template <class T>
void extractColumn(std::size_t pos, T& value, const T& defaultValue, ExtractorPtr& extractor)
{
    if constexpr (std::is_arithmetic_v<T>)
        extractPlainColumn(pos, value, defaultValue, extractor);
    else
        Poco::Data::TypeHandler<T>::extract(pos, value, defaultValue, extractor);
}

// Cursors over consecutive columns from a start position.
class ColumnWriter {
public:
    ColumnWriter(std::size_t pos, BinderPtr& binder, Direction dir) : _pos(pos), _binder(binder), _dir(dir) {}
    template <class T>
    ColumnWriter& operator<<(const T& value)
    {
        bindColumn(_pos++, value, _binder, _dir);
        return *this;
    }

private:
    std::size_t _pos;
    BinderPtr _binder;
    Direction _dir;
};

class ColumnPreparer {
public:
    ColumnPreparer(std::size_t pos, PreparatorPtr preparator) : _pos(pos), _preparator(preparator) {}
    template <class T>
    ColumnPreparer& operator<<(const T& value)
    {
        prepareColumn(_pos++, value, _preparator);
        return *this;
    }

private:
    std::size_t _pos;
    PreparatorPtr _preparator;
};

class ColumnReader {
public:
    ColumnReader(std::size_t pos, ExtractorPtr& extractor) : _pos(pos), _extractor(extractor) {}
    // Reads the next column into `value`; NULL gives `defaultValue`.
    template <class T>
    ColumnReader& read(T& value, const T& defaultValue)
    {
        extractColumn(_pos++, value, defaultValue, _extractor);
        return *this;
    }
    // Skips a column that the record does not keep.
    ColumnReader& skip()
    {
        ++_pos;
        return *this;
    }

private:
    std::size_t _pos;
    ExtractorPtr& _extractor;
};

} // namespace zarv::data

namespace Poco::Data {

// The identifier types as one column each, on the helpers above.
template <class Id>
class IdentifierColumnHandler {
public:
    static std::size_t size() { return 1; }
    static void bind(std::size_t pos, const Id& value, AbstractBinder::Ptr binder, AbstractBinder::Direction dir)
    {
        poco_assert_dbg(!binder.isNull());
        zarv::data::bindColumn(pos, value, binder, dir);
    }
    static void prepare(std::size_t pos, const Id& value, AbstractPreparator::Ptr preparator)
    {
        poco_assert_dbg(!preparator.isNull());
        zarv::data::prepareColumn(pos, value, preparator);
    }
    static void extract(std::size_t pos, Id& value, const Id& defaultValue, AbstractExtractor::Ptr extractor)
    {
        poco_assert(!extractor.isNull());
        zarv::data::extractColumn(pos, value, defaultValue, extractor);
    }
};

template <>
class TypeHandler<zarv::DHTID> : public IdentifierColumnHandler<zarv::DHTID> {};
template <>
class TypeHandler<zarv::VaultRingID> : public IdentifierColumnHandler<zarv::VaultRingID> {};
template <>
class TypeHandler<zarv::MachineID> : public IdentifierColumnHandler<zarv::MachineID> {};
template <>
class TypeHandler<zarv::UserID> : public IdentifierColumnHandler<zarv::UserID> {};
template <>
class TypeHandler<zarv::ChunkType> : public IdentifierColumnHandler<zarv::ChunkType> {};

} // namespace Poco::Data
