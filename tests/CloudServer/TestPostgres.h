#pragma once
// A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary
// folder, listening only on a unix socket in that folder. PostgreSQL refuses
// to run as root, so a test running as root runs it as nobody, in a folder
// nobody owns.

#include <string>
#include <vector>

namespace vexil::test {

class TestPostgres {
public:
    // The folder of initdb and pg_ctl, or empty when PostgreSQL is not installed.
    static std::string binaries();

    TestPostgres() = default;
    ~TestPostgres();
    TestPostgres(const TestPostgres&) = delete;
    TestPostgres& operator=(const TestPostgres&) = delete;

    // Makes and starts the cluster; false with the cause in error().
    bool start();
    // Stops the server (its clients lose their connections) and starts it again.
    bool stopServer();
    bool startServer();
    const std::string& error() const { return error_; }

    // A new empty database; its connection URI, or empty (error()).
    std::string createDatabase();
    std::string uri(const std::string& database) const;
    // The socket folder and port, for a shell script's own connections.
    const std::string& folder() const { return folder_; }
    int port() const { return port_; }

private:
    bool run(const std::vector<std::string>& command);
    std::string folder_, bin_, error_;
    int port_ = 0;
    int databases_ = 0;
    bool running_ = false;
};

}  // namespace vexil::test
