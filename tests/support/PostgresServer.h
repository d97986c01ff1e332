// SPDX-License-Identifier: MIT
// A PostgreSQL server for the tests that need one: started once per test program on a socket in a
// private folder (nothing else can meet it), stopped when the program ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tn::test {

// A PostgreSQL server of our own, on a socket in a private folder: nothing else can meet it.
class PostgresServer {
  public:
    static PostgresServer& shared() {
        static PostgresServer server;
        return server;
    }
    bool available() const { return m_running; }
    const std::string& why() const { return m_why; }
    std::string address(const std::string& database = "postgres") const {
        return "postgresql://tnd@/" + database + "?host=" + m_folder.string() +
               "&port=" + std::to_string(m_port);
    }
    ~PostgresServer() {
        if (m_running)
            run(m_bin + "/pg_ctl -D " + (m_folder / "data").string() +
                " -m immediate -w stop >/dev/null 2>&1");
        std::filesystem::remove_all(m_folder);
    }

  private:
    PostgresServer() {
        m_bin = "/usr/lib/postgresql/15/bin";
        if (!std::filesystem::exists(m_bin + "/initdb")) {
            m_why = "PostgreSQL 15 server binaries are not installed (" + m_bin + ")";
            return;
        }
        m_folder = std::filesystem::temp_directory_path() / ("tnd-postgres-" + std::to_string(getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        m_port = 20000 + getpid() % 20000;
        const std::string asServer = geteuid() == 0 ? "runuser -u postgres -- " : "";
        if (geteuid() == 0)
            run("chown postgres " + m_folder.string());
        const std::string data = (m_folder / "data").string();
        if (run(asServer + m_bin + "/initdb -D " + data + " -A trust -U tnd >/dev/null 2>&1") != 0 ||
            run(asServer + m_bin + "/pg_ctl -D " + data + " -o \"-k " + m_folder.string() +
                " -c listen_addresses='' -p " + std::to_string(m_port) + "\" -l " + m_folder.string() +
                "/log -w start >/dev/null 2>&1") != 0) {
            m_why = "the PostgreSQL test server did not start (log in " + m_folder.string() + ")";
            return;
        }
        m_running = true;
    }
    static int run(const std::string& command) { return system(command.c_str()); }

    std::string m_bin;
    std::filesystem::path m_folder;
    int m_port = 0;
    bool m_running = false;
    std::string m_why;
};

} // namespace tn::test
