// Store locations: file paths and PostgreSQL URLs, and a password that never shows in a text.
#include "store/messagestore.h"
#include "store/storelocation.h"

#include <gtest/gtest.h>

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
         "Bad message store URL postgresql://gw:***@h/sms?password=x: the option \"password\" is not taken "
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

} // namespace
} // namespace kestrel
