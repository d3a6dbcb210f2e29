#include "database/name.h"

#include <algorithm>

#include "database/postgresql.h"

namespace ledger {

namespace {

const std::string kForm = "postgresql://USER:PASSWORD@HOST:PORT/NAME";

// Where the part behind "postgresql://" begins; npos when the text has none at its beginning.
std::size_t behindScheme(const std::string& text)
{
    for (const std::string scheme : {"postgresql://", "postgres://"}) {
        if (text.compare(0, scheme.size(), scheme) == 0) return scheme.size();
    }
    return std::string::npos;
}

// A URL of something else, or one in capital letters. As the name of a file it would be shown
// whole, with its password.
bool isForeignUrl(const std::string& name)
{
    const std::size_t end = name.find("://");
    return end != std::string::npos && end > 0 && behindScheme(name) == std::string::npos &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789+-.") == end;
}

// HOST, HOST:PORT or [ADDRESS]:PORT, each of which may be empty. A password that has lost its way
// is no port.
bool isPlace(const std::string& text)
{
    const std::size_t bracket = text.find(']');
    const std::size_t from = bracket == std::string::npos ? 0 : bracket;
    const std::size_t mark = text.find(':', from);
    if (mark == std::string::npos) return true;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(mark) + 1, text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

struct Parts {
    bool areClear = false; // what is user, password and host
    std::string user;
    std::string rest; // hosts and database
};

Parts partsOf(const std::string& behindScheme)
{
    Parts parts;
    const std::size_t end = std::min(behindScheme.find_first_of("/?#"), behindScheme.size());
    const std::size_t at = behindScheme.find('@');
    const bool hasUser = at != std::string::npos;
    if (hasUser && (at > end || behindScheme.find('@', at + 1) != std::string::npos)) return parts;

    const std::size_t hosts = hasUser ? at + 1 : 0;
    if (hasUser) parts.user = behindScheme.substr(0, std::min(behindScheme.find(':'), at));
    parts.rest = behindScheme.substr(hosts, behindScheme.find_first_of("?#", hosts) - hosts);
    std::string places = behindScheme.substr(hosts, end - hosts) + ',';
    parts.areClear = true;
    for (; !places.empty(); places.erase(0, places.find(',') + 1))
        parts.areClear = parts.areClear && isPlace(places.substr(0, places.find(',')));
    return parts;
}

} // namespace

bool isUrl(const std::string& name)
{
    return behindScheme(name) != std::string::npos;
}

std::string shownName(const std::string& name)
{
    const std::size_t behind = behindScheme(name);
    if (behind == std::string::npos) return name;
    const Parts parts = partsOf(name.substr(behind));
    const std::string scheme = name.substr(0, behind);
    if (!parts.areClear) return scheme + "...";
    return scheme + (parts.user.empty() ? "" : parts.user + '@') + parts.rest;
}

std::string withoutPasswords(const std::string& text)
{
    std::string shown;
    std::size_t at = 0;
    while (at < text.size()) {
        if (behindScheme(text.substr(at, 13)) == std::string::npos) {
            shown += text[at++];
            continue;
        }
        const bool isForm = text.compare(at, kForm.size(), kForm) == 0;
        const std::size_t end = isForm ? at + kForm.size()
                                       : std::min(text.find_first_of(" \t\n\"'", at), text.size());
        const std::string url = text.substr(at, end - at);
        shown += isForm ? url : shownName(url);
        at = end;
    }
    return shown;
}

std::string complaintAbout(const std::string& name)
{
    if (name.empty()) return "the file has no name; leave the option out for no database";
    if (name == ":memory:")
        return "\":memory:\" is no file, and every unit of work opens the database anew";
    if (isForeignUrl(name)) return "the URL is not " + kForm;
    if (!isUrl(name)) return "";
    if (!partsOf(name.substr(behindScheme(name))).areClear) {
        return "the URL is not " + kForm +
               "; in a user, password or NAME write / as %2F, ? as %3F, # as %23, @ as %40";
    }
    return complaintAboutUrl(name);
}

std::string adviceFor(const std::string& name)
{
    if (!isUrl(name)) {
        return "Give a ledger, or a new file in a directory that may be written to, with "
               "--database.";
    }
    return "See that the server runs and has this database, which createdb makes, and "
           "that the user may make tables there; or give another one, " +
           kForm + ", with --database.";
}

} // namespace ledger
