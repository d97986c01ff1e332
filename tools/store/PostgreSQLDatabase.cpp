// SPDX-License-Identifier: MIT
// The store's PostgreSQL connection through libpq: for labs that record from several machines.
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include <libpq-fe.h>

#include "tools/store/Database.h"

namespace tn::store {

namespace {

// Type identifiers of the columns the store reads (pg_type.h).
constexpr Oid kInt2 = 21, kInt4 = 23, kInt8 = 20, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// "?" placeholders become "$1", "$2", ... (the store's statements hold no "?" in literals).
std::string numbered(const std::string& sql) {
    std::string out;
    int next = 1;
    for (char c : sql) {
        if (c == '?')
            out += "$" + std::to_string(next++);
        else
            out += c;
    }
    return out;
}

std::string firstLine(const char* message) {
    std::string text = message ? message : "unknown error";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (const size_t newline = text.find('\n'); newline != std::string::npos)
        text.resize(newline);
    return text;
}

class PostgreSQLDatabase final : public Database {
  public:
    explicit PostgreSQLDatabase(PGconn* connection) : m_connection(connection) {}
    ~PostgreSQLDatabase() override { PQfinish(m_connection); }

    Dialect dialect() const override { return Dialect::PostgreSQL; }

    bool execute(const std::string& sql, std::string* error) override {
        PGresult* result = PQexec(m_connection, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        const bool good = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!good)
            *error = firstLine(PQerrorMessage(m_connection));
        PQclear(result);
        return good;
    }

    bool query(const std::string& sql, const std::vector<SqlValue>& parameters,
               const std::function<void(const SqlRow&)>& row, std::string* error) override {
        std::vector<std::string> texts(parameters.size());
        std::vector<const char*> values(parameters.size(), nullptr);
        for (size_t i = 0; i < parameters.size(); ++i) {
            std::visit(
                [&](const auto& value) {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::monostate>) {
                        values[i] = nullptr;
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        texts[i] = value;
                        values[i] = texts[i].c_str();
                    } else {
                        char buffer[40];
                        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
                        texts[i].assign(buffer, end);
                        values[i] = texts[i].c_str();
                    }
                },
                parameters[i]);
        }
        // Prepared once per connection: the server parses and plans each of the store's few statements
        // once.
        auto prepared = m_prepared.find(sql);
        if (prepared == m_prepared.end()) {
            const std::string name = "tnd" + std::to_string(m_prepared.size() + 1);
            PGresult* made = PQprepare(m_connection, name.c_str(), numbered(sql).c_str(),
                                       static_cast<int>(values.size()), nullptr);
            const bool good = PQresultStatus(made) == PGRES_COMMAND_OK;
            PQclear(made);
            if (!good) {
                *error = firstLine(PQerrorMessage(m_connection));
                return false;
            }
            prepared = m_prepared.emplace(sql, name).first;
        }
        PGresult* result =
            PQexecPrepared(m_connection, prepared->second.c_str(), static_cast<int>(values.size()),
                           values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            *error = firstLine(PQerrorMessage(m_connection));
            PQclear(result);
            return false;
        }
        const int rows = PQntuples(result);
        const int columns = PQnfields(result);
        SqlRow out;
        for (int r = 0; r < rows && row; ++r) {
            out.assign(static_cast<size_t>(columns), SqlValue{});
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result, r, c))
                    continue;
                const char* text = PQgetvalue(result, r, c);
                const size_t length = static_cast<size_t>(PQgetlength(result, r, c));
                const Oid type = PQftype(result, c);
                if (type == kInt2 || type == kInt4 || type == kInt8) {
                    int64_t number = 0;
                    std::from_chars(text, text + length, number);
                    out[static_cast<size_t>(c)] = number;
                } else if (type == kFloat4 || type == kFloat8 || type == kNumeric) {
                    // The server writes the shortest text that reads back exactly (extra_float_digits 1).
                    out[static_cast<size_t>(c)] = std::strtod(text, nullptr);
                } else {
                    out[static_cast<size_t>(c)] = std::string(text, length);
                }
            }
            row(out);
        }
        PQclear(result);
        return true;
    }

    // Writers of the store take one advisory lock for the length of their transaction.
    bool beginExclusive(std::string* error) override {
        return execute("BEGIN", error) && execute("SELECT pg_advisory_xact_lock(7463531)", error);
    }

  private:
    PGconn* m_connection;
    std::unordered_map<std::string, std::string> m_prepared; // statement text → its name
};

} // namespace

std::unique_ptr<Database> openPostgreSQL(const std::string& address, std::string* error) {
    PGconn* connection = PQconnectdb(address.c_str());
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
        *error = firstLine(connection ? PQerrorMessage(connection) : "out of memory");
        PQfinish(connection);
        return nullptr;
    }
    auto database = std::make_unique<PostgreSQLDatabase>(connection);
    // A commit returns once the server has it, without waiting for its disk: a killed client loses
    // nothing it was told is stored, and a crash of the server itself at most the last moments, with
    // the database still consistent (as SQLite's NORMAL synchronisation in WAL mode).
    if (!database->execute("SET extra_float_digits = 1; SET client_min_messages = warning; "
                           "SET synchronous_commit = off",
                           error))
        return nullptr;
    return database;
}

} // namespace tn::store
