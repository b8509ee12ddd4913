// A real PostgreSQL server for tests and benchmarks: initdb and pg_ctl of Debian's postgresql-15 in
// a scratch folder, on a free local port, run by an unprivileged user (the user "nobody" when the
// tests run as root, since the server refuses to run as root). The superuser "kestrel" logs in
// over TCP with a password (SCRAM), as a real deployment would. The server stops and its folder
// goes when the object is destroyed, and also when the test program dies without that: a small
// watchdog process waits for the program's end.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrel::test {

class TPostgresServer {
public:
    // Starts the server. Durable keeps fsync on (for benchmarks); tests run without it. Raises
    // std::runtime_error with the tool's output when the server cannot be set up or started.
    explicit TPostgresServer(bool Durable = false);
    ~TPostgresServer();
    TPostgresServer(const TPostgresServer &) = delete;
    TPostgresServer &operator=(const TPostgresServer &) = delete;

    // One server for a whole test program, started on first use.
    static TPostgresServer &Shared();

    const std::string &Host() const { return m_host; }
    int Port() const { return m_port; }
    const std::string &User() const { return m_user; }
    const std::string &Password() const { return m_password; }
    // The scratch folder (data, log, socket).
    const std::string &Folder() const { return m_folder; }

    // Creates an empty database and returns its name (Name with a counter appended).
    std::string CreateDatabase(const std::string &Name);
    // "postgresql://kestrel[:password]@127.0.0.1:port/database".
    std::string Url(const std::string &Database, bool WithPassword = true) const;

    // Stops the server and starts it again on the same port with the same data. A fast stop ends
    // open connections, rolling their transactions back; an immediate one kills every server
    // process as a crash would, so a session waiting for a lock never gets it (only what was
    // committed durably survives: use a Durable server).
    enum class TStop { Fast, Immediate };
    void Stop(TStop How = TStop::Fast);
    void Start();
    bool Running() const { return m_running; }

private:
    void run(const std::vector<std::string> &argv, const char *what) const;
    void startWatchdog();

    std::string m_folder;
    std::string m_host = "127.0.0.1";
    std::string m_user = "kestrel";
    std::string m_password;
    int m_port = 0;
    bool m_durable = false;
    bool m_running = false;
    bool m_dropPrivileges = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    int m_watchdogPipe = -1;
    pid_t m_watchdog = -1;
};

} // namespace kestrel::test
