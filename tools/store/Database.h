// SPDX-License-Identifier: MIT
// The little the store needs of a SQL database, written once for SQLite and once for PostgreSQL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tn::store {

using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

enum class Dialect { SQLite, PostgreSQL };

// Statements are written with "?" placeholders, each used once, in order; the PostgreSQL connection
// numbers them. Values are always bound, never pasted into the text.
class Database {
  public:
    virtual ~Database() = default;
    virtual Dialect dialect() const = 0;
    // A statement without parameters or results (schema, pragmas, transactions).
    virtual bool execute(const std::string& sql, std::string* error) = 0;
    // Runs a statement and calls row for each result row.
    virtual bool query(const std::string& sql, const std::vector<SqlValue>& parameters,
                       const std::function<void(const SqlRow&)>& row, std::string* error) = 0;
    // A transaction that serialises with every other writer of the database from its start.
    virtual bool beginExclusive(std::string* error) = 0;
};

std::unique_ptr<Database> openSQLite(const std::string& path, std::string* error);
std::unique_ptr<Database> openPostgreSQL(const std::string& address, std::string* error);

} // namespace tn::store
