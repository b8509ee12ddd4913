// Store locations: file paths and PostgreSQL URLs, and a password that never shows in a text.
#include "base/format.h"
#include "store/messagestore.h"
#include "store/storelocation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace kestrel {
namespace {

TEST(StoreLocation, PathsAndURLs)
{
    const struct {
        const char *given;
        bool postgres;
        const char *path, *user, *password, *host;
        int port;
        const char *database, *display;
        size_t options;
    } rows[] = {
        {"messages.sqlite", false, "messages.sqlite", "", "", "", -1, "", "messages.sqlite", 0},
        {"/home/u/.local/share/kestrel/messages.sqlite", false,
         "/home/u/.local/share/kestrel/messages.sqlite", "", "", "", -1, "",
         "/home/u/.local/share/kestrel/messages.sqlite", 0},
        {"./a://b", false, "./a://b", "", "", "", -1, "", "./a://b", 0},
        {"postgresql://gw:s3cret@db.example.org:5433/sms", true, "", "gw", "s3cret", "db.example.org", 5433,
         "sms", "postgresql://gw:***@db.example.org:5433/sms", 0},
        {"postgres://gw@10.0.0.5/sms", true, "", "gw", "", "10.0.0.5", -1, "sms",
         "postgres://gw@10.0.0.5/sms", 0},
        {"postgresql://gw:p%40ss%3Aw%2Frd@[::1]:5432/sms?sslmode=require&connect_timeout=3", true, "", "gw",
         "p@ss:w/rd", "::1", 5432, "sms",
         "postgresql://gw:***@[::1]:5432/sms?sslmode=require&connect_timeout=3", 2},
        {"postgresql:///sms?host=/var/run/postgresql", true, "", "", "", "/var/run/postgresql", -1, "sms",
         "postgresql:///sms?host=/var/run/postgresql", 0},
        // A password with an "@" written as it is: the last "@" ends it.
        {"postgresql://gw:a@b@host/sms", true, "", "gw", "a@b", "host", -1, "sms",
         "postgresql://gw:***@host/sms", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.given);
        const TStoreLocation l = ParseStoreLocation(row.given);
        EXPECT_EQ(l.PostgreSQL, row.postgres);
        EXPECT_EQ(l.Path, row.path);
        EXPECT_EQ(l.User, row.user);
        EXPECT_EQ(l.Password, row.password);
        EXPECT_EQ(l.HasPassword, std::string(row.password) != "");
        EXPECT_EQ(l.Host, row.host);
        EXPECT_EQ(l.Port, row.port);
        EXPECT_EQ(l.Database, row.database);
        EXPECT_EQ(l.Display, row.display);
        EXPECT_EQ(l.Options.size(), row.options);
    }
}

TEST(StoreLocation, BadLocationsAreRefusedWithoutShowingThePassword)
{
    const struct {
        const char *given, *message;
    } rows[] = {
        {"", "No message store given"},
        {"mysql://gw:TopSecret@h/sms",
         "Bad message store URL mysql://gw:***@h/sms: only postgresql:// URLs or file "
         "paths name a store"},
        {"postgresql://gw:TopSecret@h:99999/sms",
         "Bad message store URL postgresql://gw:***@h:99999/sms: the port is not between 1 and 65535"},
        {"postgresql://gw:TopSecret@h:54x/sms",
         "Bad message store URL postgresql://gw:***@h:54x/sms: the port is not a number"},
        {"postgresql://gw:Top%2Secret@h/sms", "Bad message store URL postgresql://gw:***@h/sms: a % in the "
                                              "password is not followed by two hexadecimal "
                                              "digits"},
        {"postgresql://gw:TopSecret@h/sms?password=x",
         "Bad message store URL postgresql://gw:***@h/sms?password=***: the option \"password\" is not taken "
         "here"},
        {"postgresql://gw:TopSecret@h/sms?sslmode=a%20b",
         "Bad message store URL postgresql://gw:***@h/sms?sslmode=a%20b: the option \"sslmode\" needs a "
         "value "
         "without blanks, quotes or ;"},
        {"postgresql://gw:TopSecret@[::1/sms",
         "Bad message store URL postgresql://gw:***@[::1/sms: an IPv6 address "
         "in [ ] is not closed"},
        {"postgresql://gw:TopSecret@h/a/b",
         "Bad message store URL postgresql://gw:***@h/a/b: the database name "
         "contains a /"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.given);
        try {
            ParseStoreLocation(row.given);
            ADD_FAILURE() << "accepted";
        } catch (const EStoreError &e) {
            EXPECT_EQ(std::string(e.what()), row.message);
            EXPECT_EQ(std::string(e.what()).find("Secret"), std::string::npos);
        }
    }
}

// Malformed and odd locations: whatever their shape, the password shows neither in the masked
// form nor in the error (or the display) of the parse. Each row's secret is "S3cr".
TEST(StoreLocation, PasswordNeverShowsWhateverTheShape)
{
    const struct {
        const char *given, *masked, *error; // error: "" when the location is accepted
    } rows[] = {
        {"postgresql://gw:S3cr/et@db/sms", "postgresql://gw:***@db/sms",
         "a /, ? or # in the user name or password is written %2F, %3F or %23"},
        {"postgresql://gw:S3cr?et@db/sms", "postgresql://gw:***@db/sms",
         "a /, ? or # in the user name or password is written %2F, %3F or %23"},
        {"postgresql://gw:S3cr#et@db:5432/sms", "postgresql://gw:***@db:5432/sms",
         "a /, ? or # in the user name or password is written %2F, %3F or %23"},
        {"postgresql://db/sms?password=S3cr", "postgresql://db/sms?password=***",
         "the option \"password\" is not taken here"},
        {"postgresql://db/sms?sslmode=require&password=S3cr&connect_timeout=2",
         "postgresql://db/sms?sslmode=require&password=***&connect_timeout=2",
         "the option \"password\" is not taken here"},
        {"postgresql://u:p@S3cr@host/sms", "postgresql://u:***@host/sms", ""},
        {"postgresql://u:S3cr@@host/sms", "postgresql://u:***@host/sms", ""},
        {"postgresql://u:S3cr:x@host:99999/sms", "postgresql://u:***@host:99999/sms",
         "the port is not between 1 and 65535"},
        {"postgresql://u:S3cr@[::1/sms", "postgresql://u:***@[::1/sms",
         "an IPv6 address in [ ] is not closed"},
        {"postgresql:u:S3cr@host/sms", "postgresql:u:***@host/sms", "a store URL starts with postgresql://"},
        {"postgres:/u:S3cr@host/sms", "postgres:/u:***@host/sms", "a store URL starts with postgresql://"},
        {"POSTGRESQL://u:S3cr@host/sms", "POSTGRESQL://u:***@host/sms",
         "only postgresql:// URLs or file paths name a store"},
        {"http://u:S3cr@host/sms", "http://u:***@host/sms",
         "only postgresql:// URLs or file paths name a store"},
        {"postgresql://u:S3cr%zz@host/sms", "postgresql://u:***@host/sms",
         "a % in the password is not followed by two hexadecimal digits"},
        {"postgresql://u:S3cr@host/sms?password=S3cr", "postgresql://u:***@host/sms?password=***",
         "the option \"password\" is not taken here"},
        // An "@" in an option: the mask takes more than the password, never less.
        {"postgresql://u:S3cr@host/sms?application_name=a@b", "postgresql://u:***@b", ""},
        // A file path is shown as it is.
        {"/var/lib/kestrel/a:b@c.sqlite", "/var/lib/kestrel/a:b@c.sqlite", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.given);
        EXPECT_EQ(MaskedLocation(row.given), row.masked);
        try {
            const TStoreLocation l = ParseStoreLocation(row.given);
            EXPECT_STREQ(row.error, "") << "accepted";
            EXPECT_EQ(l.Display, row.masked);
        } catch (const EStoreError &e) {
            EXPECT_EQ(std::string(e.what()), Format("Bad message store URL %s: %s", row.masked, row.error));
            EXPECT_EQ(std::string(e.what()).find("S3cr"), std::string::npos);
        }
    }
}

// The connection options chosen for a server: a server over the network gets a verified
// encrypted connection unless the user asks for less; sockets and the loopback stay as they were.
TEST(StoreLocation, EncryptionOverTheNetworkByDefault)
{
    QTemporaryDir home, homeWithRoot;
    ASSERT_TRUE(QDir(homeWithRoot.path()).mkpath(".postgresql"));
    QFile root(homeWithRoot.filePath(".postgresql/root.crt"));
    ASSERT_TRUE(root.open(QIODevice::WriteOnly));
    root.close();
    const std::string system = "/etc/ssl/certs/ca-certificates.crt";
    const bool hasSystem = QFile::exists(QString::fromStdString(system));
    const struct {
        const char *url;
        const char *pgsslmode;             // the environment's, or nullptr
        bool ownRoot;                      // ~/.postgresql/root.crt exists
        const char *sslmode, *sslrootcert; // "" for none
    } rows[] = {
        {"postgresql:///sms", nullptr, false, "", ""},
        {"postgresql:///sms?host=/var/run/postgresql", nullptr, false, "", ""},
        {"postgresql://gw@localhost/sms", nullptr, false, "", ""},
        {"postgresql://gw@LocalHost:5433/sms", nullptr, false, "", ""},
        {"postgresql://gw@127.0.0.1/sms", nullptr, false, "", ""},
        {"postgresql://gw@127.3.2.1/sms", nullptr, false, "", ""},
        {"postgresql://gw@[::1]:5432/sms", nullptr, false, "", ""},
        {"postgresql://gw@[::ffff:127.0.0.1]/sms", nullptr, false, "", ""},
        {"postgresql://gw@db.example.org/sms", nullptr, false, "verify-full",
         hasSystem ? system.c_str() : ""},
        {"postgresql://gw@db.example.org/sms", nullptr, true, "verify-full", ""},
        {"postgresql://gw@10.0.0.5:5432/sms", nullptr, false, "verify-full", hasSystem ? system.c_str() : ""},
        {"postgresql://gw@[2001:db8::1]/sms", nullptr, false, "verify-full", hasSystem ? system.c_str() : ""},
        // Names are judged as written: "127.1" reaches the loopback only through the resolver.
        {"postgresql://gw@127.1/sms", nullptr, false, "verify-full", hasSystem ? system.c_str() : ""},
        {"postgresql://gw@localhost.example.org/sms", nullptr, false, "verify-full",
         hasSystem ? system.c_str() : ""},
        {"postgresql://gw@db/sms?host=localhost,db2", nullptr, false, "verify-full",
         hasSystem ? system.c_str() : ""},
        {"postgresql://gw@db/sms?sslmode=require", nullptr, false, "require", ""},
        {"postgresql://gw@db/sms?sslmode=disable", nullptr, false, "disable", ""},
        {"postgresql://gw@db/sms?sslrootcert=/etc/kestrel/ca.pem", nullptr, false, "verify-full",
         "/etc/kestrel/ca.pem"},
        {"postgresql://gw@db/sms", "prefer", false, "", ""},
        {"postgresql://gw@localhost/sms?sslmode=verify-ca", nullptr, false, "verify-ca", ""},
    };
    const char *oldHome = getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    unsetenv("PGSSLROOTCERT");
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.url) + (row.pgsslmode ? " PGSSLMODE" : "") +
                     (row.ownRoot ? " root.crt" : ""));
        setenv("HOME", (row.ownRoot ? homeWithRoot : home).path().toUtf8().constData(), 1);
        if (row.pgsslmode)
            setenv("PGSSLMODE", row.pgsslmode, 1);
        else
            unsetenv("PGSSLMODE");
        std::map<std::string, std::string> chosen;
        for (const auto &[key, value] : ConnectionOptions(ParseStoreLocation(row.url)))
            EXPECT_TRUE(chosen.emplace(key, value).second) << key << " twice";
        EXPECT_EQ(chosen["sslmode"], row.sslmode);
        EXPECT_EQ(chosen["sslrootcert"], row.sslrootcert);
        EXPECT_EQ(chosen["connect_timeout"], "10");
    }
    unsetenv("PGSSLMODE");
    setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
} // namespace kestrel
