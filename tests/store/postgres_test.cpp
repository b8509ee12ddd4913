// The store on a PostgreSQL server: where the password may come from, what a refused login or an
// unreachable server says (never the password), and a server that goes away in the middle of a
// write and comes back.
#include "pgserver.h"
#include "storerig.h"

#include "gsm/tpdufields.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace kestrel::storetest {
namespace {

using test::TPostgresServer;

// Sets an environment variable for the scope of a test and restores what was there.
class TEnv {
public:
    TEnv(const char *name, const std::string &value) : m_name(name)
    {
        if (const char *old = getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~TEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char *m_name;
    std::optional<std::string> m_old;
};

std::string openError(const std::string &location)
{
    try {
        TMessageStore::Open(location);
    } catch (const EStoreError &e) {
        return e.what();
    }
    return "(opened)";
}

TEST(PostgresStore, PasswordFromTheURLTheEnvironmentOrThePasswordFile)
{
    auto &server = TPostgresServer::Shared();
    const std::string db = server.CreateDatabase("login");
    // No password anywhere libpq would look.
    TEnv noFile("PGPASSFILE", (ScratchFolder() / "no-such-pgpass").string());
    unsetenv("PGPASSWORD");

    auto store = TMessageStore::Open(server.Url(db));
    EXPECT_EQ(store->DisplayName(),
              "postgresql://kestrel:***@127.0.0.1:" + std::to_string(server.Port()) + "/" + db);
    store.reset();

    const std::string bare = server.Url(db, false);
    EXPECT_NE(openError(bare).find("Cannot open the message store " + bare + ": "), std::string::npos);
    {
        TEnv password("PGPASSWORD", server.Password());
        EXPECT_EQ(openError(bare), "(opened)");
    }
    const std::string pgpass = (ScratchFolder() / "pgpass").string();
    {
        std::ofstream(pgpass) << "127.0.0.1:" << server.Port() << ":*:kestrel:" << server.Password() << "\n";
        chmod(pgpass.c_str(), 0600); // libpq ignores a password file others can read
        TEnv file("PGPASSFILE", pgpass);
        EXPECT_EQ(openError(bare), "(opened)");
    }
}

TEST(PostgresStore, RefusedLoginsAndMissingServersSayWhyWithoutThePassword)
{
    auto &server = TPostgresServer::Shared();
    const std::string db = server.CreateDatabase("refused");
    const std::string port = std::to_string(server.Port());
    unsetenv("PGPASSWORD");
    TEnv noFile("PGPASSFILE", (ScratchFolder() / "no-such-pgpass").string());
    const struct {
        std::string url, expected;
    } rows[] = {
        {"postgresql://kestrel:Wrong%20Secret@127.0.0.1:" + port + "/" + db,
         "Cannot open the message store postgresql://kestrel:***@127.0.0.1:" + port + "/" + db + ": "},
        {"postgresql://nobody:WrongSecret@127.0.0.1:" + port + "/" + db, "password authentication failed"},
        {"postgresql://kestrel:" + server.Password() + "@127.0.0.1:" + port + "/no_such_db",
         "database \"no_such_db\" does not exist"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url);
        const std::string error = openError(row.url);
        EXPECT_NE(error.find(row.expected), std::string::npos) << error;
        EXPECT_EQ(error.find("Secret"), std::string::npos) << error;
        EXPECT_EQ(error.find(server.Password()), std::string::npos) << error;
    }
    // Nothing listens there: refused at once, not after a long wait.
    const std::string closed = openError("postgresql://kestrel:WrongSecret@127.0.0.1:1/x");
    EXPECT_NE(closed.find("Cannot open the message store postgresql://kestrel:***@127.0.0.1:1/x: "),
              std::string::npos)
        << closed;
    EXPECT_EQ(closed.find("Secret"), std::string::npos);
}

// A server named by an address that is not written as the loopback is reached only encrypted and
// verified by default: the test server, which speaks no SSL, refuses such a connection unless the
// URL asks for less. The loopback connects as it always did.
TEST(PostgresStore, NetworkServersNeedSSLUnlessTheURLSaysOtherwise)
{
    auto &server = TPostgresServer::Shared();
    const std::string db = server.CreateDatabase("ssl");
    const std::string port = std::to_string(server.Port());
    unsetenv("PGSSLMODE");
    const std::string auth = "postgresql://kestrel:" + server.Password() + "@";
    EXPECT_EQ(openError(auth + "127.0.0.1:" + port + "/" + db), "(opened)");
    EXPECT_EQ(openError(auth + "localhost:" + port + "/" + db), "(opened)");
    // "127.1" is the loopback only once resolved: judged as a name over the network.
    const std::string refused = openError(auth + "127.1:" + port + "/" + db);
    EXPECT_NE(refused.find("SSL"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(server.Password()), std::string::npos) << refused;
    EXPECT_EQ(openError(auth + "127.1:" + port + "/" + db + "?sslmode=disable"), "(opened)");
    EXPECT_EQ(openError(auth + "127.1:" + port + "/" + db + "?sslmode=prefer"), "(opened)");
}

// Waits (bounded) until a store connection waits for a lock on the server.
bool waitForLockedWriter(const std::string &url)
{
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "lockwatch");
    bool seen = false;
    {
        const auto l = QString::fromStdString(url);
        QUrl u(l);
        db.setHostName(u.host());
        db.setPort(u.port());
        db.setUserName(u.userName());
        db.setPassword(u.password());
        db.setDatabaseName(u.path().mid(1));
        if (db.open()) {
            QSqlQuery q(db);
            for (int i = 0; i < 3000 && !seen; ++i) {
                q.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kestrel'"
                       " AND wait_event_type = 'Lock'");
                seen = q.next() && q.value(0).toInt() > 0;
                if (!seen)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        db.close();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("lockwatch");
    return seen;
}

TEST(PostgresStore, ServerGoneDuringAWriteChangesNothingAndTheStoreRecoversWhenItIsBack)
{
    // Its own server, since this test stops it. The stop is immediate: a fast one rolls the
    // locking session back first, and on a busy machine the waiting write could then be granted
    // its lock and commit before its own end reaches it. Durable, so that what was committed
    // before survives the crash-like stop.
    TPostgresServer server(true);
    const std::string url = server.Url(server.CreateDatabase("outage"));
    auto store = TMessageStore::Open(url);
    const auto before = Deliver("+4917011111", 0, TextToGSM("before"), At());
    store->RecordReceived(before.Raw, false, before.SMS.get(), At(), 1);

    // Another session holds the table, so the store's write waits inside its transaction; the
    // server is shut down while it waits.
    std::atomic<bool> locked{false}, stopped{false};
    std::thread other([&] {
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "locker");
        {
            QUrl u(QString::fromStdString(url));
            db.setHostName(u.host());
            db.setPort(u.port());
            db.setUserName(u.userName());
            db.setPassword(u.password());
            db.setDatabaseName(u.path().mid(1));
            if (db.open()) {
                QSqlQuery q(db);
                locked = q.exec("BEGIN") && q.exec("LOCK TABLE messages IN ACCESS EXCLUSIVE MODE");
            }
            locked.notify_all();
            if (locked && waitForLockedWriter(url)) {
                server.Stop(TPostgresServer::TStop::Immediate);
                stopped = true;
            }
            db.close();
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
    });
    locked.wait(false);
    const auto during = Deliver("+4917011111", 0, TextToGSM("during"), At(0.1));
    EXPECT_THROW(store->RecordReceived(during.Raw, false, during.SMS.get(), At(0.1), 2), EStoreError);
    other.join();
    ASSERT_TRUE(stopped);

    // While it is down: a clear error, also for reading, and nothing else on stderr (Qt's driver
    // would warn for each statement the store prepared on the connection that died).
    testing::internal::CaptureStderr();
    try {
        store->List({});
        ADD_FAILURE() << "listed without a server";
    } catch (const EStoreError &e) {
        EXPECT_NE(std::string(e.what()).find("Message store postgresql://kestrel:***@"), std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find(server.Password()), std::string::npos);
    }

    server.Start();
    // The same store object carries on, and the write that failed left nothing behind.
    auto list = store->List({});
    const std::string noise = testing::internal::GetCapturedStderr();
    EXPECT_EQ(noise.find("Unable to free statement"), std::string::npos) << noise;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Text, "before");
    const auto r = store->RecordReceived(during.Raw, false, during.SMS.get(), At(0.2), 2);
    EXPECT_FALSE(r.Duplicate);
    EXPECT_EQ(store->List({}).size(), 2u);
}

// What another connection commits is noticed without a query (LISTEN/NOTIFY), also after the
// server was away; the connection's own writes are no news.
TEST(PostgresStore, CommitsOfOtherProgramsAreNoticed)
{
    TPostgresServer server; // its own: this test restarts it
    const std::string url = server.Url(server.CreateDatabase("elsewhere"));
    auto reader = TMessageStore::Open(url);
    auto writer = TMessageStore::Open(url);
    auto noticed = [&] {
        for (int i = 0; i < 100; ++i) {
            QCoreApplication::processEvents();
            if (reader->ChangedElsewhere())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_FALSE(reader->ChangedElsewhere());
    const auto own = Deliver("+4917011111", 0, TextToGSM("own"), At());
    reader->RecordReceived(own.Raw, false, own.SMS.get(), At(), 1);
    EXPECT_FALSE(noticed());
    const auto other = Deliver("+4917011111", 0, TextToGSM("other"), At(0.1));
    writer->RecordReceived(other.Raw, false, other.SMS.get(), At(0.1), 2);
    EXPECT_TRUE(noticed());
    EXPECT_FALSE(reader->ChangedElsewhere()); // taken

    server.Stop();
    server.Start();
    EXPECT_EQ(reader->List({}).size(), 2u); // reconnects, and listens again
    const auto later = Deliver("+4917011111", 0, TextToGSM("later"), At(0.2));
    writer->RecordReceived(later.Raw, false, later.SMS.get(), At(0.2), 3);
    EXPECT_TRUE(noticed());
}

// A gateway looks at the queue every second: a look that finds nothing tells the other
// connections nothing (their views would recompute for it); one that claims a message does.
TEST(PostgresStore, IdleClaimsNotifyNobody)
{
    auto &server = TPostgresServer::Shared();
    const std::string url = server.Url(server.CreateDatabase("idleclaims"));
    auto gateway = TMessageStore::Open(url);
    int changes = 0;
    bool marked = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "idlelistener");
        const QUrl u(QString::fromStdString(url));
        db.setHostName(u.host());
        db.setPort(u.port());
        db.setUserName(u.userName());
        db.setPassword(u.password());
        db.setDatabaseName(u.path().mid(1));
        ASSERT_TRUE(db.open());
        QSqlDriver *driver = db.driver();
        ASSERT_TRUE(driver->subscribeToNotification("kestrel_store"));
        ASSERT_TRUE(driver->subscribeToNotification("idle_marker"));
        QObject::connect(driver, &QSqlDriver::notification, driver, [&](const QString &channel) {
            if (channel == "idle_marker")
                marked = true;
            else
                ++changes;
        });
        // Notifications reach a listener in the order of their commits: once the marker sent
        // after the gateway's transactions is in, theirs are in too.
        auto changesSoFar = [&] {
            marked = false;
            QSqlQuery(db).exec("NOTIFY idle_marker");
            for (int i = 0; i < 1000 && !marked; ++i) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(marked);
            return changes;
        };
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(gateway->ClaimQueued("gw/idle", "idle", 60000));
        EXPECT_EQ(changesSoFar(), 0);
        const auto arrival = Deliver("+4917011111", 0, TextToGSM("news"), At());
        gateway->RecordReceived(arrival.Raw, false, arrival.SMS.get(), At(), 1);
        EXPECT_EQ(changesSoFar(), 1);
        db.close();
    }
    QSqlDatabase::removeDatabase("idlelistener");
}

} // namespace
} // namespace kestrel::storetest
