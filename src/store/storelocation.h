// Where a message store lives: an SQLite file path, or a PostgreSQL server given as a URL
// "postgresql://user[:password]@host[:port]/database[?option=value&...]". The password is kept
// for the connection only; every text meant for people shows the location with it masked.
#pragma once

#include <string>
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

// Reads a location. Raises EStoreError naming what is wrong (never showing the password) for an
// empty location, a URL of another scheme, a malformed URL or an option libpq does not take
// from a store URL.
TStoreLocation ParseStoreLocation(const std::string &Location);

} // namespace kestrel
