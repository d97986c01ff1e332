// SPDX-License-Identifier: MIT
// The store's SQLite connection: one file in WAL mode, so one writer and many readers meet safely.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <sqlite3.h>

#include "tools/store/Database.h"

namespace tn::store {

namespace {

// How long a program waits for another one's write to finish.
constexpr int kBusyMilliseconds = 15000;

// Creates the folder and its missing parents, private to the user.
bool makeFolders(const std::string& path, std::string* error) {
    const size_t lastSlash = path.rfind('/');
    if (lastSlash == std::string::npos || lastSlash == 0)
        return true;
    const std::string folder = path.substr(0, lastSlash);
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make " + prefix + ": " + strerror(errno);
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    return true;
}

class SQLiteDatabase final : public Database {
  public:
    explicit SQLiteDatabase(sqlite3* handle) : m_handle(handle) {}
    ~SQLiteDatabase() override {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        sqlite3_close_v2(m_handle);
    }

    Dialect dialect() const override { return Dialect::SQLite; }

    bool execute(const std::string& sql, std::string* error) override {
        char* message = nullptr;
        if (sqlite3_exec(m_handle, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        *error = message ? message : sqlite3_errmsg(m_handle);
        sqlite3_free(message);
        return false;
    }

    bool query(const std::string& sql, const std::vector<SqlValue>& parameters,
               const std::function<void(const SqlRow&)>& row, std::string* error) override {
        // Statements are prepared once per connection and reused: the store runs the same few.
        sqlite3_stmt*& statement = m_statements[sql];
        if (!statement && sqlite3_prepare_v3(m_handle, sql.c_str(), static_cast<int>(sql.size()),
                                             SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            *error = sqlite3_errmsg(m_handle);
            m_statements.erase(sql);
            return false;
        }
        for (size_t i = 0; i < parameters.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& value) {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::monostate>)
                        sqlite3_bind_null(statement, index);
                    else if constexpr (std::is_same_v<T, int64_t>)
                        sqlite3_bind_int64(statement, index, value);
                    else if constexpr (std::is_same_v<T, double>)
                        sqlite3_bind_double(statement, index, value);
                    else
                        sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                                          SQLITE_TRANSIENT);
                },
                parameters[i]);
        }
        int status;
        SqlRow values;
        while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement);
            values.assign(static_cast<size_t>(columns), SqlValue{});
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER:
                    values[static_cast<size_t>(c)] = static_cast<int64_t>(sqlite3_column_int64(statement, c));
                    break;
                case SQLITE_FLOAT:
                    values[static_cast<size_t>(c)] = sqlite3_column_double(statement, c);
                    break;
                case SQLITE_NULL:
                    break;
                default: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                    values[static_cast<size_t>(c)] = std::string(
                        text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, c)));
                }
                }
            }
            if (row)
                row(values);
        }
        const bool done = status == SQLITE_DONE;
        if (!done)
            *error = sqlite3_errmsg(m_handle);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return done;
    }

    // IMMEDIATE takes the write lock at once; a second writer waits for it (busy time-out).
    bool beginExclusive(std::string* error) override { return execute("BEGIN IMMEDIATE", error); }

  private:
    sqlite3* m_handle;
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
};

} // namespace

std::unique_ptr<Database> openSQLite(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "no database file (set XDG_DATA_HOME or HOME, or name one with --db)";
        return nullptr;
    }
    if (!makeFolders(path, error))
        return nullptr;
    // The file is private: created 0600 whatever the umask, and never through a symbolic link.
    const mode_t previous = umask(0077);
    sqlite3* handle = nullptr;
    const int status = sqlite3_open_v2(
        path.c_str(), &handle,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, nullptr);
    umask(previous);
    if (status != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(status));
        sqlite3_close_v2(handle);
        return nullptr;
    }
    sqlite3_busy_timeout(handle, kBusyMilliseconds);
    // WAL with NORMAL synchronisation: a commit survives the process being killed at any moment; only
    // a power cut may take the last commits since the previous checkpoint. Switching a new file to WAL
    // needs it to itself, and SQLite does not wait for that: two programs opening a new file at once
    // retry here instead of failing.
    int pragmas = SQLITE_OK;
    for (int waited = 0;; waited += 10) {
        pragmas = sqlite3_exec(handle,
                               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;",
                               nullptr, nullptr, nullptr);
        if ((pragmas != SQLITE_BUSY && pragmas != SQLITE_LOCKED) || waited >= kBusyMilliseconds)
            break;
        usleep(10000);
    }
    if (pragmas != SQLITE_OK) {
        *error = "cannot open " + path + ": " + sqlite3_errmsg(handle);
        sqlite3_close_v2(handle);
        return nullptr;
    }
    return std::make_unique<SQLiteDatabase>(handle);
}

} // namespace tn::store
