#pragma once

namespace matrix {
struct AttachedTables;
}

namespace matrix::sqlite {
class Database;
}

namespace matrix::detail {

// Brings a database file to the schema this library writes; throws StoreError for a file of a newer
// schema than it knows.
void ensureSchema(sqlite::Database& db);

// Brings a user's attached tables to their newest version (Store::attach); throws StoreError for
// tables of a newer version than it knows.
void ensureAttachedSchema(sqlite::Database& db, const AttachedTables& attached);

// Every table that holds rows of a store, for clearing one store name as a whole.
extern const char* const storeTables[];

} // namespace matrix::detail
