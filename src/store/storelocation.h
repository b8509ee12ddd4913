// Where a message store lives: an SQLite file path, or a PostgreSQL server given as a URL
// "postgresql://user[:password]@host[:port]/database[?option=value&...]". The password is kept
// for the connection only; every text meant for people shows the location with it masked.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

struct TStoreLocation {
    bool PostgreSQL = false;
    std::string Path; // SQLite file
    std::string User;
    std::string Password; // from the URL; empty: PGPASSWORD or the password file
    bool HasPassword = false;
    std::string Host; // empty: the server's default (local socket)
    int Port = -1;    // -1: the default port
    std::string Database;
    std::vector<std::pair<std::string, std::string>> Options; // libpq connection options
    std::string Display; // the location as given, any password replaced by "***"
};

// Where the secrets of a location text lie, as (offset, length): in a URL ("scheme://..." or
// anything starting "postgres:"), the password, that is everything from the first ":" after the
// scheme up to the last "@", whatever it holds ("/", "?", further "@"), and the value of every
// "password=" option. Generous on purpose: a malformed URL masks more, never less.
std::vector<std::pair<size_t, size_t>> LocationSecrets(std::string_view Location);
// The location with each secret replaced by "***": the one form in which a location is shown.
std::string MaskedLocation(std::string_view Location);

// Reads a location. Raises EStoreError naming what is wrong (never showing the password) for an
// empty location, a URL of another scheme, a malformed URL or an option libpq does not take
// from a store URL.
TStoreLocation ParseStoreLocation(const std::string &Location);

// True when Host (a location's host, or a comma-separated list) is reached without a network: the
// default socket (empty), a socket folder ("/..."), "localhost" or a loopback address (127.0.0.0/8,
// ::1). Names are judged as written, never as they resolve.
bool LocalHost(const std::string &Host);

// The libpq connection options for a PostgreSQL location: its own, then ours where it names none:
// a bounded wait for a server that does not answer, a dead connection noticed instead of waited on
// for ever, and for a server over the network a verified encrypted connection (sslmode=verify-full,
// unless the URL or PGSSLMODE asks otherwise; the system's certificate authorities when the user
// has no root.crt of their own and PGSSLROOTCERT names none).
std::vector<std::pair<std::string, std::string>> ConnectionOptions(const TStoreLocation &Location);

} // namespace kestrel
